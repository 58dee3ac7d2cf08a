// A button of the app bar: icon and label side by side with the others in
// the "FullScreenLandscape" state, the icon alone in "Snapped" (a narrow
// window). Bound to a command: enabled follows canExecute(parameter) and the
// command's revision.
import QtQuick
import QtQuick.Controls

ToolButton {
    id: button
    readonly property bool isAppBarButton: true
    property string iconName: ""
    property var command: null
    property var parameter: undefined
    property int fullWidth: 102

    width: fullWidth
    height: 56
    display: AbstractButton.TextUnderIcon
    icon.source: iconName !== "" ? "qrc:/Halvorn/icons/" + iconName + ".svg" : ""
    icon.width: 22
    icon.height: 22
    font.pointSize: 8
    enabled: command ? (command.revision, command.canExecute(parameter)) : true
    onClicked: if (command) command.execute(parameter)
    ToolTip.visible: hovered && state === "Snapped"
    ToolTip.text: text

    state: "FullScreenLandscape"
    states: [
        State {
            name: "Snapped"
            PropertyChanges { target: button; display: AbstractButton.IconOnly; width: 48 }
        },
        State { name: "FullScreenLandscape" }
    ]
}
