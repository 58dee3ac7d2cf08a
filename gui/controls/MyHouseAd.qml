// The app's own house ad. A click is counted as a usage event.
import QtQuick
import QtQuick.Controls
import Halvorn

Rectangle {
    id: ad
    color: Qt.rgba(0.18, 0.48, 0.82, 0.12)
    border.color: Qt.rgba(0.18, 0.48, 0.82, 0.5)
    radius: 4
    Row {
        anchors.centerIn: parent
        spacing: 12
        Image {
            source: "qrc:/Halvorn/icons/logo.svg"
            width: 40
            height: 40
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Label { text: "Halvorn Orrindale"; font.bold: true; font.pointSize: 12 }
            Label { text: "Torrents on the Linux desktop — no ads, nothing sent anywhere."; opacity: 0.8 }
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: Usage.trackEvent("ad", "Ad clicked", "house", 1)
    }
}
