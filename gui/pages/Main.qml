// The window: a frame of pages (a StackView that navigates by page name and
// keeps a forward stack), the dialogs, and the torrent list as first page.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Halvorn
import "../controls"

ApplicationWindow {
    id: window
    title: "Halvorn Orrindale"
    visible: true
    minimumWidth: 320
    minimumHeight: 400

    readonly property alias frame: frame
    readonly property alias dialogs: dialogs
    // Pages that exist in this build, by name.
    readonly property var pages: ({ "ManageTorrentsPage": "ManageTorrentsPage.qml" })

    StackView {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        property var forwardStack: []

        function navigate(name, parameter) {
            var file = window.pages[name]
            if (file === undefined) {
                console.warn("No page " + name + " in this build")
                return false
            }
            forwardStack = []
            push(Qt.resolvedUrl(file), { "navigationParameter": parameter, "frame": frame, "dialogs": dialogs })
            return true
        }
        function canGoBack() { return depth > 1 }
        function canGoForward() { return forwardStack.length > 0 }
        function goBack() {
            if (depth > 1)
                pop()
        }
        function goForward() {}

        Component.onCompleted: navigate("ManageTorrentsPage", "")
    }

    DialogHost {
        id: dialogs
        objectName: "dialogs"
    }
}
