import QtQuick
import QtQuick.Controls
import QtTest
import Halvorn
import "qrc:/Halvorn/controls"
import "qrc:/Halvorn/pages"

Item {
    id: root
    width: 1366
    height: 768

    DialogHost { id: dialogs; z: 10 }
    ManageTorrentsPage { id: page; anchors.fill: parent; dialogs: dialogs }

    TestCase {
        name: "ManageTorrentsPage"
        when: windowShown

        readonly property string hashA: "0123456789abcdef0123456789abcdef01234567"
        readonly property string hashB: "89abcdef0123456789abcdef0123456789abcdef"

        function typeText(text) {
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }
        function button(name) { return findChild(page.appBar, name) }
        function addMagnet(hash, name) {
            mouseClick(button("magnetButton"))
            var popup = page.viewModel.MagnetLinkViewModel
            tryCompare(popup, "IsOpened", true)
            wait(50)
            typeText("magnet:?xt=urn:btih:" + hash + "&dn=" + name)
            keyClick(Qt.Key_Return)
            tryCompare(popup, "IsOpened", false)
        }
        function rowNamed(name) {
            var rows = page.viewModel.Torrents
            for (var i = 0; i < rows.count; ++i)
                if (rows.at(i).FileName === name)
                    return rows.at(i)
            return null
        }
        function rowItem(index) {
            page.list.positionViewAtIndex(index, ListView.Beginning)
            return page.list.itemAtIndex(index)
        }

        function test_0_totalsAreShown() {
            compare(findChild(page, "totals").text, "↓ 0.00 kB/s   ↑ 0.00 kB/s")
        }

        function test_1_magnetLinkThroughThePopupAddsARow() {
            compare(page.viewModel.Torrents.count, 0)
            addMagnet(hashA, "Alpha")
            tryVerify(function () { return rowNamed("Alpha") !== null }, 10000)
            addMagnet(hashB, "Beta")
            tryVerify(function () { return rowNamed("Beta") !== null }, 10000)
            // The shell starts fetching the metadata: the row's own state, no sizes yet.
            tryCompare(rowNamed("Alpha"), "State", Res.text("ManageTorrentsMetadataState"), 10000)
            tryCompare(rowNamed("Beta"), "State", Res.text("ManageTorrentsMetadataState"), 10000)
            compare(rowNamed("Alpha").Percent, 0)
            compare(rowNamed("Alpha").RemainingTime, "?")
        }

        function test_2_anInvalidLinkAddsNothing() {
            var before = page.viewModel.Torrents.count
            mouseClick(button("magnetButton"))
            tryCompare(page.viewModel.MagnetLinkViewModel, "IsOpened", true)
            wait(50)
            typeText("magnet:?dn=nohash")
            verify(!page.viewModel.MagnetLinkViewModel.IsMagnetLinkValid)
            keyClick(Qt.Key_Return)
            tryCompare(page.viewModel.MagnetLinkViewModel, "IsOpened", false)
            wait(300)
            compare(page.viewModel.Torrents.count, before)
        }

        function test_3_sortByPercentTwiceIsStableBothWays() {
            var header = findChild(page, "header_Percent")
            var names = function () {
                var list = []
                for (var i = 0; i < page.viewModel.Torrents.count; ++i)
                    list.push(page.viewModel.Torrents.at(i).FileName)
                return list.join(",")
            }
            var start = names()
            header.click()
            compare(header.mode, 1)
            var ascending = names()
            // Equal percentages keep their order.
            compare(ascending, start)
            header.click()
            compare(header.mode, 2)
            compare(names(), ascending)
            page.viewModel.SortTorrents("FileName", 2)
            compare(names(), "Beta,Alpha")
            header.click()
            header.click()
            compare(header.mode, 2)
            compare(names(), "Beta,Alpha")
        }

        function test_4_rightClickShowsTheMenuForTheRowsState() {
            var item = rowItem(0)
            verify(item)
            mouseClick(item, 20, 10, Qt.RightButton)
            tryCompare(page.contextMenu, "opened", true)
            var row = page.contextMenu.row
            verify(row !== null)
            verify(row.IsSelected)
            var state = row.TorrentManagerState
            compare(findChild(page.contextMenu, "menuStart").enabled, state === 0 || state === 1)
            compare(findChild(page.contextMenu, "menuStop").enabled, state !== 0 && state !== 5)
            compare(findChild(page.contextMenu, "menuPause").enabled, state === 2 || state === 3)
            compare(findChild(page.contextMenu, "menuOpen").enabled, false) // nothing downloaded
            compare(findChild(page.contextMenu, "menuDelete").enabled, true)
            page.contextMenu.close()
            tryCompare(page.contextMenu, "opened", false)
            page.viewModel.clearSelection()
        }

        function test_5_ctrlClickTwoRowsAndDeleteTorrentOnly() {
            compare(page.viewModel.Torrents.count, 2)
            mouseClick(rowItem(0), 20, 10, Qt.LeftButton, Qt.ControlModifier)
            mouseClick(rowItem(1), 20, 10, Qt.LeftButton, Qt.ControlModifier)
            compare(page.viewModel.SelectedTorrents.count, 2)
            verify(page.viewModel.SelectedTorrents.at(0).IsSelected)
            verify(page.viewModel.SelectedTorrents.at(1).IsSelected)
            var deleteButton = button("deleteButton")
            verify(deleteButton.enabled)
            mouseClick(deleteButton)
            tryCompare(dialogs, "messageOpen", true)
            tryCompare(dialogs.messageDialog, "opened", true)
            var only = findChild(dialogs.messageDialog.contentItem, "messageButton0")
            verify(only)
            compare(only.text, Res.text("DeleteTorrent_TorrentOnly"))
            only.clicked()
            tryCompare(page.viewModel.Torrents, "count", 0, 10000)
            compare(page.viewModel.SelectedTorrents.count, 0)
            verify(!deleteButton.enabled)
        }

        function test_6_theAppBarNarrowsBelowItsButtons() {
            var bar = page.appBar
            verify(bar.buttonCount > 0)
            compare(bar.buttonWidth, 102)
            verify(!bar.isCompact)
            root.width = bar.buttonCount * bar.buttonWidth - 1
            tryCompare(bar, "isCompact", true)
            compare(button("addButton").state, "Snapped")
            root.width = 1366
            tryCompare(bar, "isCompact", false)
            compare(button("addButton").state, "FullScreenLandscape")
        }
    }
}
