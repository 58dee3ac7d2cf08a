// The base of every page: a visual state from the window's size
// ("FullScreenLandscape"/"FullScreenPortrait" in full screen, else "Snapped"
// at exactly 320 wide, "Narrow" up to 500, "Filled" above), back and forward
// with Alt+Left/Alt+Right, the Back and Forward keys and the mouse's extra
// buttons while the page is the frame's current one, a page-view usage event
// when it is shown, and the user's background picture when one is set.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Halvorn

Page {
    id: page
    property string pageName: ""
    property string backgroundFilePath: ""
    readonly property var frame: StackView.view
    readonly property bool isCurrentPage: StackView.status === StackView.Active || StackView.view === null
    readonly property string visualState: determineVisualState(Window.window ? Window.window.width : width,
                                                              Window.window ? Window.window.visibility : Window.Windowed,
                                                              Window.window ? Window.window.height : height)

    function determineVisualState(windowWidth, visibility, windowHeight) {
        if (visibility === Window.FullScreen)
            return windowWidth >= windowHeight ? "FullScreenLandscape" : "FullScreenPortrait"
        if (windowWidth === 320)
            return "Snapped"
        if (windowWidth <= 500)
            return "Narrow"
        return "Filled"
    }

    function goBack() {
        if (frame && frame.canGoBack())
            frame.goBack()
    }
    function goForward() {
        if (frame && frame.canGoForward())
            frame.goForward()
    }
    function goHome() {
        while (frame && frame.canGoBack())
            frame.goBack()
    }

    Shortcut {
        sequences: ["Alt+Left", "Back"]
        enabled: page.isCurrentPage
        onActivated: page.goBack()
    }
    Shortcut {
        sequences: ["Alt+Right", "Forward"]
        enabled: page.isCurrentPage
        onActivated: page.goForward()
    }
    MouseArea {
        anchors.fill: parent
        z: -1
        acceptedButtons: Qt.BackButton | Qt.ForwardButton
        onPressed: function (mouse) {
            if (mouse.buttons & (Qt.LeftButton | Qt.RightButton | Qt.MiddleButton))
                return
            var back = (mouse.buttons & Qt.BackButton) !== 0
            var forward = (mouse.buttons & Qt.ForwardButton) !== 0
            if (back === forward)
                return
            mouse.accepted = true
            if (back)
                page.goBack()
            else
                page.goForward()
        }
    }

    background: Rectangle {
        color: page.palette.window
        Image {
            anchors.fill: parent
            visible: page.backgroundFilePath !== "" && status === Image.Ready
            source: page.backgroundFilePath !== "" ? "file://" + page.backgroundFilePath : ""
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
        }
    }

    StackView.onActivated: Usage.trackPageView(pageName)
}
