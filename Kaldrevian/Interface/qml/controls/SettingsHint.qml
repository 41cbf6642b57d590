import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A hint row: the symbol, a title and a wrapping detail, read out as one element.
RowLayout {
    id: root
    property string icon
    property string title
    property string detail
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    Layout.fillWidth: true
    spacing: 10
    Accessible.role: Accessible.StaticText
    Accessible.name: root.title + "\n" + root.detail

    Item {
        Layout.preferredWidth: 24
        Layout.preferredHeight: 18
        Layout.alignment: Qt.AlignTop
        Accessible.ignored: true
        Image {
            anchors.centerIn: parent
            source: root.icon.length > 0 ? "image://symbol/" + root.icon : ""
            sourceSize: Qt.size(16, 16)
        }
    }
    ColumnLayout {
        spacing: 3
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        Label { objectName: "hint.title"; text: root.title; font.pixelSize: 12; font.weight: Font.Medium; Accessible.ignored: true }
        Label {
            objectName: "hint.detail"
            text: root.detail
            font.pixelSize: 11
            color: root.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.ignored: true
        }
    }
}
