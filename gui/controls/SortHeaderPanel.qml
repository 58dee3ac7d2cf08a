// The row that holds sort headers: the sort command, the current column and
// direction, and the headers' defaults. Setting the column selects it (its
// header toggles, the others go unsorted); setting the direction changes
// only the current column's header.
import QtQuick

Row {
    id: panel
    readonly property bool isSortHeaderPanel: true
    property var sortHeaderCommand: null
    property bool supportsAscendingSort: false
    property string sortColumnName: ""
    property int sortDirection: 0
    property int defaultSortDirection: 0

    function headers() {
        var result = []
        for (var i = 0; i < children.length; ++i) {
            var child = children[i]
            if (child.isSortHeader === true) {
                child.defaultSortDirection = defaultSortDirection
                result.push(child)
            }
        }
        return result
    }

    // NotSorted = 0, Ascending = 1, Descending = 2.
    function toggle(header) {
        if (!header.supportsAscendingSort)
            header.mode = 2
        else if (header.mode === 1)
            header.mode = 2
        else if (header.mode === 2)
            header.mode = 1
        else
            header.mode = header.defaultSortDirection === 2 ? 1 : 2
    }

    function selectColumn(column) {
        var list = headers()
        for (var i = 0; i < list.length; ++i) {
            if (list[i].sortColumnName === column)
                toggle(list[i])
            else
                list[i].mode = 0
        }
    }

    function applySupportsAscendingSort() {
        var list = headers()
        for (var i = 0; i < list.length; ++i)
            list[i].supportsAscendingSort = supportsAscendingSort
    }
    onSupportsAscendingSortChanged: applySupportsAscendingSort()
    // A value given in markup counts as a change, as it did for the panel's
    // attached property.
    Component.onCompleted: if (supportsAscendingSort) applySupportsAscendingSort()
    onSortColumnNameChanged: selectColumn(sortColumnName)
    onSortDirectionChanged: {
        var list = headers()
        for (var i = 0; i < list.length; ++i)
            if (list[i].sortColumnName === sortColumnName)
                list[i].mode = sortDirection
    }
}
