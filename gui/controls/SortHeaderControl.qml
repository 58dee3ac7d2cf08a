// A clickable column header with a sort arrow, inside a SortHeaderPanel. A
// click makes it the sorted column, cycles its direction, stores column and
// direction on the panel and runs the panel's sort command with
// { columnName, sortDirection }. An empty column name disables it.
import QtQuick
import QtQuick.Controls

Item {
    id: header
    readonly property bool isSortHeader: true
    property int mode: 0
    property bool supportsAscendingSort: false
    property string sortColumnName: ""
    property int defaultSortDirection: 0
    property string text: ""
    property int horizontalAlignment: Text.AlignLeft

    implicitHeight: 28
    implicitWidth: label.implicitWidth + arrow.width + 12

    function click() {
        if (sortColumnName === "")
            return
        var panel = parent
        if (panel && panel.isSortHeaderPanel === true)
            panel.selectColumn(sortColumnName)
        if (!panel || panel.sortColumnName === undefined)
            return
        panel.sortColumnName = sortColumnName
        panel.sortDirection = mode
        var command = panel.sortHeaderCommand
        if (command && command.canExecute(undefined))
            command.execute({ "columnName": panel.sortColumnName, "sortDirection": panel.sortDirection })
    }

    onSortColumnNameChanged: {
        if ((mode === 1 || mode === 2) && parent && parent.sortColumnName !== undefined)
            parent.sortColumnName = sortColumnName
    }
    onSupportsAscendingSortChanged: {
        if (mode === 1 && parent && parent.sortColumnName !== undefined)
            parent.sortColumnName = sortColumnName
    }

    AbstractButton {
        id: button
        objectName: "sortHeaderButton"
        anchors.fill: parent
        enabled: header.sortColumnName !== ""
        hoverEnabled: true
        onClicked: header.click()
        background: Rectangle {
            color: button.hovered ? palette.midlight : "transparent"
            opacity: 0.5
        }
        contentItem: Item {}
    }
    Row {
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 4
        layoutDirection: header.horizontalAlignment === Text.AlignRight ? Qt.RightToLeft : Qt.LeftToRight
        Label {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: header.text
            font.bold: header.mode !== 0
            elide: Text.ElideRight
            width: Math.min(implicitWidth, header.width - arrow.width - 16)
            color: palette.windowText
        }
        Image {
            id: arrow
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/Halvorn/icons/sortarrow.svg"
            width: 10
            height: 10
            visible: header.mode !== 0
            transform: Scale { origin.y: 5; yScale: header.mode === 1 ? -1.0 : 1.0 }
        }
    }
}
