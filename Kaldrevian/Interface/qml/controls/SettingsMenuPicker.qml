import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A labelled menu over titled values; titles are shown as they are given.
RowLayout {
    id: root
    property string title
    property var selection
    // [{ value, title, symbol }]; the symbol is not shown.
    property var options: []
    property string identifier
    property int boxWidth: 0
    signal selected(var value)

    Layout.fillWidth: true
    Label { text: root.title; font.pixelSize: 13 }
    Item { Layout.fillWidth: true }
    ComboBox {
        id: box
        objectName: root.identifier
        model: root.options.map(o => o.title)
        currentIndex: root.options.findIndex(o => o.value === root.selection)
        onActivated: (index) => root.selected(root.options[index].value)
        Accessible.name: root.title
        implicitWidth: root.boxWidth > 0 ? root.boxWidth : Math.max(160, implicitContentWidth + 48)
    }
}
