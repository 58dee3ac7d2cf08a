// The window's dialogs: message dialogs with buttons (one at a time, the rest
// wait), the .torrent file picker and the folder picker. Page hosts call it;
// the answer goes back to the host that asked. Every text is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Item {
    id: dialogs
    anchors.fill: parent
    property var queue: []
    property var current: null
    readonly property alias messageDialog: messageDialog
    readonly property bool messageOpen: messageDialog.visible

    function showMessage(host, id, title, text, buttons) {
        queue.push({ "host": host, "id": id, "title": title, "text": text, "buttons": buttons })
        if (current === null)
            next()
    }
    function next() {
        if (queue.length === 0) {
            current = null
            return
        }
        current = queue.shift()
        messageDialog.open()
    }
    function choose(index) {
        var message = current
        current = null
        messageDialog.close()
        if (message && message.host)
            message.host.answer(message.id, index)
        next()
    }

    function pickFile(host, id, suffix) {
        fileDialog.host = host
        fileDialog.requestId = id
        fileDialog.nameFilters = ["Torrent files (*" + suffix + ")"]
        fileDialog.open()
    }
    function pickFolder(host, id) {
        folderDialog.host = host
        folderDialog.requestId = id
        folderDialog.open()
    }

    Dialog {
        id: messageDialog
        objectName: "messageDialog"
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape
        width: Math.min(520, dialogs.width - 40)
        title: dialogs.current ? dialogs.current.title : ""
        onRejected: if (dialogs.current) dialogs.choose(-1)
        contentItem: ColumnLayout {
            spacing: 16
            Label {
                Layout.fillWidth: true
                text: dialogs.current ? dialogs.current.text : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Repeater {
                    model: dialogs.current ? dialogs.current.buttons : []
                    delegate: Button {
                        objectName: "messageButton" + index
                        text: modelData
                        onClicked: dialogs.choose(index)
                    }
                }
            }
        }
    }

    FileDialog {
        id: fileDialog
        property var host: null
        property int requestId: 0
        fileMode: FileDialog.OpenFile
        onAccepted: if (host) host.picked(requestId, selectedFile.toString().replace(/^file:\/\//, ""))
        onRejected: if (host) host.picked(requestId, "")
    }
    FolderDialog {
        id: folderDialog
        property var host: null
        property int requestId: 0
        acceptLabel: "Select folder"
        onAccepted: if (host) host.picked(requestId, selectedFolder.toString().replace(/^file:\/\//, ""))
        onRejected: if (host) host.picked(requestId, "")
    }
}
