import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A page's header: its title and, when not empty, a subtitle below.
ColumnLayout {
    id: header
    property string name
    property string title
    property string subtitle
    spacing: 5
    Layout.bottomMargin: 2
    Label {
        objectName: header.name + ".title"
        text: header.title
        textFormat: Text.PlainText
        font.pixelSize: 26
        font.bold: true
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Label {
        objectName: header.name + ".subtitle"
        visible: header.subtitle !== ""
        text: header.subtitle
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
