// The in-app file browser over the whole window: folders first, then files
// sorted by name or date; a folder opens on click, a file is selected and
// Open picks it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halvorn

Popup {
    id: popup
    property CustomFilePickerViewModel viewModel: null

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: viewModel !== null && viewModel.IsOpened

    contentItem: ColumnLayout {
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            ToolButton {
                icon.source: "qrc:/Halvorn/icons/back.svg"
                enabled: popup.viewModel ? (popup.viewModel.NavigateToParentFolderCommand.revision,
                                            popup.viewModel.NavigateToParentFolderCommand.canExecute()) : false
                onClicked: popup.viewModel.NavigateToParentFolderCommand.execute()
            }
            Label {
                Layout.fillWidth: true
                text: popup.viewModel ? popup.viewModel.FolderName : ""
                textFormat: Text.PlainText
                font.pointSize: 14
                elide: Text.ElideMiddle
            }
            ComboBox {
                id: sortBox
                model: popup.viewModel ? popup.viewModel.SortByCollection : []
                textRole: "Text"
                valueRole: "Value"
                onActivated: popup.viewModel.SortBy = currentValue
            }
        }
        Label {
            Layout.fillWidth: true
            text: popup.viewModel ? popup.viewModel.Path : ""
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            opacity: 0.7
        }
        GridView {
            id: grid
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            cellWidth: 220
            cellHeight: 64
            model: popup.viewModel ? popup.viewModel.Items : null
            delegate: ItemDelegate {
                width: grid.cellWidth - 6
                height: grid.cellHeight - 6
                highlighted: popup.viewModel && popup.viewModel.SelectedFile === item
                icon.source: item.IsFileItem ? "qrc:/Halvorn/icons/file.svg" : "qrc:/Halvorn/icons/folder.svg"
                contentItem: Column {
                    leftPadding: 28
                    Label { text: item.Name; textFormat: Text.PlainText; elide: Text.ElideRight; width: 180 }
                    Label { text: item.DateModified; textFormat: Text.PlainText; opacity: 0.6; font.pointSize: 8 }
                }
                onClicked: {
                    if (item.IsFileItem)
                        popup.viewModel.SelectedFile = item
                    else
                        popup.viewModel.NavigateIntoFolderCommand.execute(item)
                }
            }
        }
        Label {
            visible: popup.viewModel !== null && popup.viewModel.FolderIsEmpty
            text: "This folder is empty."
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                text: "Open"
                highlighted: true
                enabled: popup.viewModel ? (popup.viewModel.OpenCommand.revision, popup.viewModel.OpenCommand.canExecute()) : false
                onClicked: popup.viewModel.OpenCommand.execute()
            }
            Button { text: "Cancel"; onClicked: popup.viewModel.CancelCommand.execute() }
        }
    }
}
