// The torrent list: a row per torrent with its state, progress, sizes,
// speeds, time left, seeds, peers and ratio, sortable by the column headers;
// the app bar with the torrent commands (icons only below the bar's width);
// a context menu per row; the magnet link, rate-app and file picker popups.
// Every text from outside is plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halvorn
import "../controls"

LayoutAwarePage {
    id: page
    objectName: "ManageTorrentsPage"
    pageName: "ManageTorrentsPage"
    property var navigationParameter
    property var frame: null
    property var dialogs: null
    readonly property bool narrow: width < 900
    readonly property bool veryNarrow: width < 620

    PageHost {
        id: host
        page: page
        frame: page.frame
        dialogs: page.dialogs
    }
    // Made and owned by C++ (a child of the host); disposed when the page goes.
    property var viewModel: AppContext.createManageTorrentsViewModel(host)
    readonly property alias list: list
    readonly property alias appBar: appBar
    readonly property alias contextMenu: contextMenu
    readonly property alias hint: hint

    StackView.onRemoved: if (viewModel) viewModel.Dispose()
    Component.onDestruction: if (viewModel) viewModel.Dispose()
    onWidthChanged: hint.dismiss()


    header: ToolBar {
        padding: 8
        RowLayout {
            anchors.fill: parent
            Image {
                source: "qrc:/Halvorn/icons/logo.svg"
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
            }
            Label {
                text: "Torrents"
                font.pointSize: 16
                Layout.fillWidth: true
            }
            Label {
                objectName: "totals"
                text: page.viewModel.TotalsText
                opacity: 0.8
            }
            Label {
                visible: page.viewModel.IsWriteBufferOverLimit
                text: "Disk busy"
                color: "#c0392b"
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: hint
            objectName: "firstLaunchHint"
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? 36 : 0
            visible: AppContext.firstLaunch
            color: Qt.rgba(0.18, 0.48, 0.82, 0.15)
            function dismiss() {
                if (visible) {
                    visible = false
                    AppContext.firstLaunchHintDismissed()
                }
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 12
                text: "Add a torrent with + or a magnet link; right-click a torrent for its commands."
            }
            SequentialAnimation on opacity {
                running: hint.visible
                loops: 3
                NumberAnimation { to: 0.6; duration: 600 }
                NumberAnimation { to: 1.0; duration: 600 }
            }
        }

        SortHeaderPanel {
            id: headers
            objectName: "sortHeaders"
            Layout.fillWidth: true
            Layout.leftMargin: 8
            height: 30
            sortHeaderCommand: page.viewModel.SortByCommand
            supportsAscendingSort: true
            SortHeaderControl { objectName: "header_FileName"; text: "Name"; sortColumnName: "FileName"; width: columns.name }
            SortHeaderControl { objectName: "header_State"; text: "State"; sortColumnName: "State"; width: columns.state }
            SortHeaderControl { objectName: "header_Percent"; text: "Progress"; sortColumnName: "Percent"; width: columns.percent }
            SortHeaderControl { objectName: "header_DownloadTotalSize"; text: "Size"; sortColumnName: "DownloadTotalSize"; width: columns.size; visible: !page.veryNarrow }
            SortHeaderControl { objectName: "header_DownloadSP"; text: "Down"; sortColumnName: "DownloadSP"; width: columns.speed }
            SortHeaderControl { objectName: "header_UploadSP"; text: "Up"; sortColumnName: "UploadSP"; width: columns.speed; visible: !page.narrow }
            SortHeaderControl { objectName: "header_Remaining"; text: "Time left"; sortColumnName: "Remaining"; width: columns.remaining; visible: !page.veryNarrow }
            SortHeaderControl { objectName: "header_Seeds"; text: "Seeds"; sortColumnName: "Seeds"; width: columns.seeds; visible: !page.narrow }
            SortHeaderControl { objectName: "header_Peers"; text: "Peers"; sortColumnName: "Peers"; width: columns.peers; visible: !page.narrow }
            SortHeaderControl { text: "Ratio"; width: columns.ratio; visible: !page.narrow }
        }
        QtObject {
            id: columns
            readonly property int state: 110
            readonly property int percent: 130
            readonly property int size: 95
            readonly property int speed: 95
            readonly property int remaining: 100
            readonly property int seeds: 72
            readonly property int peers: 70
            readonly property int ratio: 70
            readonly property int fixed: state + percent + (page.veryNarrow ? 0 : size + remaining) + speed
                                         + (page.narrow ? 0 : speed + seeds + peers + ratio)
            readonly property int name: Math.max(140, list.width - fixed - 16)
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: page.palette.mid }
        // The rows' colours, worked out once for the page rather than in
        // every row's bindings: a row's bindings run again each time a
        // scroll reuses it, and each palette lookup or Qt.rgba() there makes
        // garbage for the script engine's collector.
        QtObject {
            id: rowColors
            readonly property color selected: Qt.rgba(page.palette.highlight.r, page.palette.highlight.g,
                                                      page.palette.highlight.b, 0.25)
            readonly property color alternate: page.palette.alternateBase
            readonly property color plain: page.palette.base
            readonly property color track: page.palette.base
            readonly property color trackBorder: page.palette.mid
            readonly property color bar: page.palette.highlight
        }

        ListView {
            id: list
            objectName: "torrentList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: page.viewModel.Torrents
            reuseItems: true
            // No rows made ahead beyond the view: a steady scroll makes or
            // reuses the same number of rows a frame either way, and rows
            // kept off screen would be refreshed and laid out again on
            // every tick for nothing.
            cacheBuffer: 0
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: rowItem
                required property var item
                required property int index
                width: list.width
                height: 44
                color: item.IsSelected ? rowColors.selected : (index % 2 ? rowColors.alternate : rowColors.plain)
                Row {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    Label {
                        width: columns.name
                        anchors.verticalCenter: parent.verticalCenter
                        text: rowItem.item.FileName
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        font.bold: true
                    }
                    Label {
                        width: columns.state
                        anchors.verticalCenter: parent.verticalCenter
                        text: rowItem.item.State
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                    Item {
                        width: columns.percent
                        height: parent.height
                        // Two rectangles rather than a ProgressBar: a row is
                        // drawn on every frame of a scroll, and the control's
                        // frame, gradient and clip cost several nodes each.
                        Rectangle {
                            id: track
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 44
                            height: 22
                            radius: 2
                            color: rowColors.track
                            border.color: rowColors.trackBorder
                            Rectangle {
                                x: 1
                                y: 1
                                width: Math.round((track.width - 2) * Math.min(100, Math.max(0, rowItem.item.Percent)) / 100)
                                height: track.height - 2
                                radius: 2
                                color: rowColors.bar
                            }
                        }
                        Label {
                            anchors.right: parent.right
                            anchors.rightMargin: 6
                            anchors.verticalCenter: parent.verticalCenter
                            text: rowItem.item.PercentString + (rowItem.item.Percent >= 0 ? "%" : "")
                        }
                    }
                    Label { width: columns.size; visible: !page.veryNarrow; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.DownloadTotalSizeText }
                    Label { width: columns.speed; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.DownloadSpeed }
                    Label { width: columns.speed; visible: !page.narrow; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.UploadSpeed }
                    Label { width: columns.remaining; visible: !page.veryNarrow; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.RemainingTime; elide: Text.ElideRight }
                    Label { width: columns.seeds; visible: !page.narrow; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.Seedlers }
                    Label { width: columns.peers; visible: !page.narrow; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.Peers }
                    Label { width: columns.ratio; visible: !page.narrow; anchors.verticalCenter: parent.verticalCenter; text: rowItem.item.Ratio }
                }
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onClicked: function (mouse) {
                        if (mouse.button === Qt.RightButton) {
                            page.viewModel.addToSelection(rowItem.item)
                            contextMenu.row = rowItem.item
                            contextMenu.popup()
                        } else {
                            page.viewModel.select(rowItem.item, (mouse.modifiers & Qt.ControlModifier) !== 0,
                                                  (mouse.modifiers & Qt.ShiftModifier) !== 0)
                        }
                        hint.dismiss()
                    }
                    onDoubleClicked: function (mouse) {
                        if (mouse.button !== Qt.LeftButton || rowItem.item.TorrentManagerState === 7)
                            return
                        page.viewModel.clearSelection()
                        page.viewModel.select(rowItem.item, false, false)
                        page.viewModel.NavigateToDetailsCommand.execute()
                    }
                }
            }
        }

        Label {
            visible: page.viewModel.NoActiveDownloads
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 40
            text: "No torrents yet. Add one from a .torrent file or a magnet link."
            opacity: 0.7
        }
    }

    footer: CustomAppBar {
        id: appBar
        objectName: "appBar"
        Row {
            anchors.left: parent.left
            AppBarButton { objectName: "startButton"; text: "Start"; iconName: "play"; command: page.viewModel.StartCommand }
            AppBarButton { objectName: "pauseButton"; text: "Pause"; iconName: "pause"; command: page.viewModel.PauseCommand }
            AppBarButton { objectName: "stopButton"; text: "Stop"; iconName: "stop"; command: page.viewModel.StopCommand }
            AppBarButton { objectName: "deleteButton"; text: "Delete"; iconName: "delete"; command: page.viewModel.DeleteCommand }
            AppBarButton { objectName: "openButton"; text: "Open"; iconName: "open"; command: page.viewModel.OpenCommand; visible: page.viewModel.IsOpenCommandVisible }
            AppBarButton { text: "Up"; iconName: "up"; command: page.viewModel.QueuePriorityUpCommand; visible: page.viewModel.IsQueuePriorityCommandVisible }
            AppBarButton { text: "Down"; iconName: "down"; command: page.viewModel.QueuePriorityDownCommand; visible: page.viewModel.IsQueuePriorityCommandVisible }
            AppBarButton { objectName: "folderButton"; text: "Folder"; iconName: "folder"; command: page.viewModel.OpenFolderCommand }
        }
        Row {
            anchors.right: parent.right
            AppBarButton { objectName: "addButton"; text: "Add"; iconName: "add"; command: page.viewModel.AddCommand }
            AppBarButton { objectName: "magnetButton"; text: "Magnet"; iconName: "magnet"; command: page.viewModel.AddMagnetCommand }
            AppBarButton { objectName: "selectAllButton"; text: page.viewModel.SelectedTorrents.count === list.count && list.count > 0 ? "Clear" : "Select all"; iconName: "selectall"
                onClicked: {
                    if (page.viewModel.SelectedTorrents.count === list.count)
                        page.viewModel.clearSelection()
                    else
                        page.viewModel.selectAll()
                }
            }
            AppBarButton { objectName: "exitButton"; text: "Quit"; iconName: "exit"; command: page.viewModel.ExitCommand }
        }
    }

    Menu {
        id: contextMenu
        objectName: "contextMenu"
        property var row: null
        function enabledFor(command) { return command ? (command.revision, row !== null && command.canExecute(row)) : false }
        MenuItem { objectName: "menuStart"; text: "Start"; enabled: contextMenu.enabledFor(page.viewModel.StartCommand); onTriggered: page.viewModel.StartCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuPause"; text: "Pause"; enabled: contextMenu.enabledFor(page.viewModel.PauseCommand); onTriggered: page.viewModel.PauseCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuStop"; text: "Stop"; enabled: contextMenu.enabledFor(page.viewModel.StopCommand); onTriggered: page.viewModel.StopCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuOpen"; text: "Open"; enabled: contextMenu.enabledFor(page.viewModel.OpenCommand); onTriggered: page.viewModel.OpenCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuFolder"; text: "Open folder"; enabled: contextMenu.enabledFor(page.viewModel.OpenFolderCommand); onTriggered: page.viewModel.OpenFolderCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuUp"; text: "Move up the queue"; enabled: contextMenu.enabledFor(page.viewModel.QueuePriorityUpCommand); onTriggered: page.viewModel.QueuePriorityUpCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuDown"; text: "Move down the queue"; enabled: contextMenu.enabledFor(page.viewModel.QueuePriorityDownCommand); onTriggered: page.viewModel.QueuePriorityDownCommand.execute(contextMenu.row) }
        MenuItem { objectName: "menuError"; text: "Error details"; enabled: contextMenu.row !== null && contextMenu.row.TorrentManagerState === 6; onTriggered: page.viewModel.ShowErrorDetailsCommand.execute(contextMenu.row) }
        MenuSeparator {}
        MenuItem { objectName: "menuDelete"; text: "Delete"; enabled: contextMenu.enabledFor(page.viewModel.DeleteCommand); onTriggered: page.viewModel.DeleteCommand.execute(contextMenu.row) }
    }

    MagnetLinkPopupControl { viewModel: page.viewModel.MagnetLinkViewModel }
    RateAppPopupControl { viewModel: page.viewModel.RateAppViewModel }
    CustomFilePickerControl { viewModel: page.viewModel.CustomFilePickerViewModel }
}
