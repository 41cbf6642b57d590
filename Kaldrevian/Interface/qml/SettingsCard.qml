import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The agent window's card: a group without a label, full width, its content
// leading and padded by 8.
Pane {
    id: card
    Layout.fillWidth: true
    padding: 8
    background: Rectangle {
        radius: 8
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
        border.width: 1
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
    }
}
