import QtQuick
import QtTest
import "qrc:/Halvorn/controls"

Item {
    width: 900
    height: 200

    CustomAppBar {
        id: bar
        width: 800
        Row {
            AppBarButton { id: first; text: "One" }
            AppBarButton { text: "Two" }
            AppBarButton { text: "Three" }
            AppBarButton { id: hidden; text: "Hidden"; visible: false }
        }
        Row {
            anchors.right: parent.right
            AppBarButton { text: "Four" }
            AppBarButton { text: "Five" }
        }
    }

    TestCase {
        name: "CustomAppBar"
        when: windowShown

        function test_narrowLayoutBelowTheButtonsWidth() {
            compare(bar.buttonCount, 5)
            compare(bar.buttonWidth, 102)
            verify(!bar.isCompact)
            compare(first.state, "FullScreenLandscape")
            bar.width = 509
            verify(bar.isCompact)
            compare(first.state, "Snapped")
            compare(hidden.state, "Snapped")
            verify(first.width < 102)
            bar.width = 510
            verify(bar.isCompact)
            bar.width = 511
            verify(!bar.isCompact)
            compare(first.state, "FullScreenLandscape")
            bar.width = 510
            verify(!bar.isCompact)
        }
    }
}
