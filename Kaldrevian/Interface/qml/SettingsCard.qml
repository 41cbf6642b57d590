import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The agent window's card: full width, its content leading.
Pane {
    id: card
    Layout.fillWidth: true
    padding: 14
    background: Rectangle {
        radius: 10
        color: palette.base
        border.width: 1
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
    }
}
