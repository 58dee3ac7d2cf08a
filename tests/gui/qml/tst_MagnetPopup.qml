import QtQuick
import QtQuick.Controls
import QtTest
import Halvorn
import "qrc:/Halvorn/controls"

Item {
    id: root
    width: 800
    height: 600

    MagnetLinkViewModel { id: viewModel }
    MagnetLinkPopupControl { id: popup; viewModel: viewModel }

    TestCase {
        name: "MagnetPopup"
        when: windowShown

        function typeText(text) {
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }

        function test_anInvalidLinkIsRefused() {
            viewModel.MagnetLinkString = ""
            viewModel.IsOpened = true
            tryCompare(popup, "opened", true)
            var box = findChild(popup.contentItem, "magnetLinkTextBox")
            var ok = findChild(popup.contentItem, "magnetOkButton")
            tryCompare(box, "activeFocus", true)
            typeText("magnet:?xt=nothing")
            compare(viewModel.MagnetLinkString, "magnet:?xt=nothing")
            verify(!viewModel.IsMagnetLinkValid)
            verify(!ok.enabled)
            keyClick(Qt.Key_Return)
            tryCompare(popup, "visible", false)
            verify(!viewModel.IsOpened)
        }

        function test_aValidLinkEnablesAdd() {
            viewModel.MagnetLinkString = ""
            viewModel.IsOpened = true
            tryCompare(popup, "opened", true)
            var ok = findChild(popup.contentItem, "magnetOkButton")
            viewModel.MagnetLinkString = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"
            verify(ok.enabled)
            keyClick(Qt.Key_Escape)
            tryCompare(popup, "visible", false)
        }
    }
}
