// The popup in which the user types or pastes a magnet link: Add is enabled
// only while the text is a link with an info hash and a name; Enter confirms
// (an invalid text closes it with nothing), Escape cancels.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halvorn

Popup {
    id: popup
    property MagnetLinkViewModel viewModel: null
    readonly property alias textBox: magnetLinkTextBox

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(680, (parent ? parent.width : 680) - 40)
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    visible: viewModel !== null && viewModel.IsOpened
    onOpened: magnetLinkTextBox.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            text: "Add a magnet link"
            font.pointSize: 13
        }
        TextField {
            id: magnetLinkTextBox
            objectName: "magnetLinkTextBox"
            Layout.fillWidth: true
            placeholderText: "magnet:?xt=urn:btih:…"
            selectByMouse: true
            text: popup.viewModel ? popup.viewModel.MagnetLinkString : ""
            onTextChanged: if (popup.viewModel) popup.viewModel.MagnetLinkString = text
            Keys.onReturnPressed: function (event) { popup.viewModel.OkCommand.execute(); event.accepted = true }
            Keys.onEnterPressed: function (event) { popup.viewModel.OkCommand.execute(); event.accepted = true }
            Keys.onEscapePressed: function (event) { popup.viewModel.CancelCommand.execute(); event.accepted = true }
        }
        Label {
            Layout.fillWidth: true
            visible: magnetLinkTextBox.text !== "" && popup.viewModel && !popup.viewModel.IsMagnetLinkValid
            text: "A magnet link needs an info hash (xt) and a name (dn)."
            color: "#c0392b"
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "magnetOkButton"
                text: "Add"
                highlighted: true
                enabled: popup.viewModel ? (popup.viewModel.OkCommand.revision, popup.viewModel.OkCommand.canExecute()) : false
                onClicked: popup.viewModel.OkCommand.execute()
            }
            Button {
                objectName: "magnetCancelButton"
                text: "Cancel"
                onClicked: popup.viewModel.CancelCommand.execute()
            }
        }
    }
}
