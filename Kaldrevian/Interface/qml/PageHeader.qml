import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A page section's header: its title and an optional subtitle.
ColumnLayout {
    id: header
    property string name
    property string title
    property string subtitle
    spacing: 2
    Label {
        objectName: header.name + ".title"
        text: header.title
        font.pixelSize: 17
        font.bold: true
        Layout.fillWidth: true
    }
    Label {
        objectName: header.name + ".subtitle"
        visible: header.subtitle !== ""
        text: header.subtitle
        textFormat: Text.PlainText
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
        Layout.fillWidth: true
    }
}
