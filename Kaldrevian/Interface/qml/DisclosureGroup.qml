import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A titled group that shows its content only while expanded; collapsed at first.
ColumnLayout {
    id: group
    objectName: name
    property string name
    property string title
    property bool expanded: false
    property real contentTopPadding: 0
    default property alias content: holder.data
    spacing: 4

    ItemDelegate {
        objectName: group.name + ".disclosure"
        // A delegate takes no focus of its own; this one is a control the keyboard must reach.
        focusPolicy: Qt.StrongFocus
        text: (group.expanded ? "▾  " : "▸  ") + group.title
        padding: 4
        leftPadding: 0
        Layout.fillWidth: true
        onClicked: group.expanded = !group.expanded
    }
    ColumnLayout {
        id: holder
        objectName: group.name + ".content"
        visible: group.expanded
        spacing: 8
        Layout.topMargin: group.contentTopPadding
        Layout.leftMargin: 12
        Layout.fillWidth: true
    }
}
