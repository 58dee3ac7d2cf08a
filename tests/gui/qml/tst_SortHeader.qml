import QtQuick
import QtTest
import "qrc:/Halvorn/controls"

Item {
    width: 600
    height: 100

    property var criteria: []
    property var command: ({
        "canExecute": function (p) { return true },
        "execute": function (c) { criteria.push(c) }
    })

    SortHeaderPanel {
        id: panel
        sortHeaderCommand: command
        supportsAscendingSort: true
        SortHeaderControl { id: name; text: "Name"; sortColumnName: "FileName"; width: 120 }
        SortHeaderControl { id: percent; text: "Percent"; sortColumnName: "Percent"; width: 120 }
        SortHeaderControl { id: none; text: "Blank"; width: 120 }
    }
    Item {
        SortHeaderControl { id: orphan; text: "Orphan"; sortColumnName: "X"; supportsAscendingSort: true }
    }

    TestCase {
        name: "SortHeader"
        when: windowShown

        function init() {
            panel.sortColumnName = ""
            panel.defaultSortDirection = 0
            name.mode = 0
            percent.mode = 0
            criteria.length = 0
        }

        function test_aNewColumnIsToggledTwiceAndThenFlips() {
            panel.defaultSortDirection = 0
            percent.click()
            compare(percent.mode, 1) // NotSorted -> Descending -> Ascending
            compare(name.mode, 0)
            compare(panel.sortColumnName, "Percent")
            compare(criteria[criteria.length - 1].columnName, "Percent")
            compare(criteria[criteria.length - 1].sortDirection, 1)
            percent.click()
            compare(percent.mode, 2)
            percent.click()
            compare(percent.mode, 1)
            name.click()
            compare(name.mode, 1)
            compare(percent.mode, 0)
        }

        function test_aDescendingDefaultEndsDescending() {
            panel.sortColumnName = ""
            panel.defaultSortDirection = 2
            percent.click()
            compare(percent.mode, 2)
            panel.defaultSortDirection = 0
        }

        function test_withoutAscendingSupportEveryClickIsDescending() {
            panel.supportsAscendingSort = false
            name.click()
            compare(name.mode, 2)
            name.click()
            compare(name.mode, 2)
            compare(criteria.length, 2)
            panel.supportsAscendingSort = true
        }

        function test_anEmptyColumnIsDisabled() {
            var button = findChild(none, "sortHeaderButton")
            verify(!button.enabled)
            none.click()
            compare(criteria.length, 0)
        }

        function test_settingTheDirectionChangesOnlyTheCurrentHeader() {
            panel.sortColumnName = "Percent"
            panel.sortDirection = 2
            compare(percent.mode, 2)
            compare(name.mode, 0)
        }

        function test_aHeaderOutsideAPanelKeepsItsMode() {
            orphan.click()
            compare(orphan.mode, 0)
        }
    }
}
