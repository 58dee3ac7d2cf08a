// The pages' bottom app bar. Its children are groups (Rows) of AppBarButtons.
// When the bar is narrower than buttonCount x buttonWidth (the visible buttons
// counted once at load, 102 per button unless the page set another width)
// every button goes to "Snapped", and back to "FullScreenLandscape" when it
// is wider again; a width equal to the threshold changes nothing.
import QtQuick
import QtQuick.Controls

Pane {
    id: bar
    property int buttonWidth: 0
    property int buttonCount: 0
    property bool isCompact: false
    default property alias groups: content.data
    readonly property alias content: content

    padding: 0
    implicitHeight: 60

    Item {
        id: content
        anchors.fill: parent
    }

    function isButton(item) { return item && item.isAppBarButton === true }

    function countButtons() {
        var count = 0
        for (var i = 0; i < content.children.length; ++i) {
            var group = content.children[i]
            for (var j = 0; j < group.children.length; ++j) {
                var child = group.children[j]
                if (isButton(child) && child.visible)
                    ++count
            }
        }
        return count
    }

    function applyButtonState(compact) {
        for (var i = 0; i < content.children.length; ++i) {
            var group = content.children[i]
            for (var j = 0; j < group.children.length; ++j) {
                var child = group.children[j]
                if (isButton(child))
                    child.state = compact ? "Snapped" : "FullScreenLandscape"
            }
        }
    }

    function updateLayoutState(width) {
        var threshold = buttonCount * buttonWidth
        if (width < threshold && !isCompact) {
            isCompact = true
            applyButtonState(true)
        } else if (width > threshold && isCompact) {
            isCompact = false
            applyButtonState(false)
        }
    }

    function load() {
        if (buttonCount === 0)
            buttonCount = countButtons()
        if (buttonWidth === 0)
            buttonWidth = 102
        updateLayoutState(width)
    }

    Component.onCompleted: load()
    onWidthChanged: updateLayoutState(width)
}
