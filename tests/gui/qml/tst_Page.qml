import QtQuick
import QtQuick.Window
import QtTest
import Halvorn
import "qrc:/Halvorn/controls"

Item {
    width: 800
    height: 600
    LayoutAwarePage { id: page; anchors.fill: parent }

    TestCase {
        name: "LayoutAwarePage"
        when: windowShown

        function test_sizesFromQmlNumbers() {
            compare(Converters.fileSize(512), "0.50 kB")
            compare(Converters.fileSize(1073741825), "1.00 GB")
            compare(Converters.transferSpeed(2048), "2.00 kB/s")
            compare(Converters.fileSize("x"), "")
        }

        function test_visualStateFromTheWindowWidth() {
            compare(page.determineVisualState(320, Window.Windowed, 600), "Snapped")
            compare(page.determineVisualState(321, Window.Windowed, 600), "Narrow")
            compare(page.determineVisualState(500, Window.Windowed, 600), "Narrow")
            compare(page.determineVisualState(501, Window.Windowed, 600), "Filled")
            compare(page.determineVisualState(320, Window.FullScreen, 600), "FullScreenPortrait")
            compare(page.determineVisualState(1366, Window.FullScreen, 768), "FullScreenLandscape")
        }
    }
}
