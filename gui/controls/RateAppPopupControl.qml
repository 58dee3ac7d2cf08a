// Asks the user to rate the app: five stars, later, do not show again, or an
// e-mail with suggestions. A rating closes the popup after a short pause.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Halvorn

Popup {
    id: popup
    property RateAppViewModel viewModel: null
    property bool rated: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(520, (parent ? parent.width : 520) - 40)
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: viewModel !== null && viewModel.IsOpened
    onOpened: rated = false

    Timer {
        id: closeTimer
        interval: 1500
        onTriggered: if (popup.viewModel) popup.viewModel.IsOpened = false
    }

    contentItem: ColumnLayout {
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: popup.viewModel ? popup.viewModel.DownloadedText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        Row {
            spacing: 4
            enabled: !popup.rated
            Repeater {
                model: 5
                delegate: ToolButton {
                    objectName: "star" + (index + 1)
                    icon.source: "qrc:/Halvorn/icons/star.svg"
                    icon.color: "transparent"
                    opacity: popup.rated ? 0.6 : 1.0
                    onClicked: {
                        popup.rated = true
                        popup.viewModel.rate(index + 1)
                        closeTimer.start()
                    }
                }
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button { text: "Later"; onClicked: popup.viewModel.LaterCommand.execute() }
            Button { text: "Don't ask again"; onClicked: popup.viewModel.DontShowAgainCommand.execute() }
            Button { text: "Send suggestions"; onClicked: popup.viewModel.SendEmailCommand.execute() }
        }
    }
}
