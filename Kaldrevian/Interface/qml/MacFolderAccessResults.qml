import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The outcome of a folder check: one row per folder, nothing while empty.
Rectangle {
    id: list
    objectName: "agent.folderResults"
    // [{name, access, label}] in probe order.
    property var results: []
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    visible: results.length > 0
    radius: 10
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
    implicitWidth: rows.implicitWidth + 24
    implicitHeight: visible ? rows.implicitHeight + 24 : 0

    ColumnLayout {
        id: rows
        x: 12
        y: 12
        width: list.width - 24
        spacing: 7
        Repeater {
            model: list.results
            RowLayout {
                objectName: "agent.folderResults." + modelData.name
                readonly property bool readable: modelData.access === "readable"
                // The symbol's name as the result list draws it.
                readonly property string symbol: readable ? "checkmark.circle.fill" : "folder.badge.questionmark"
                Label {
                    objectName: "symbol"
                    text: parent.readable ? "✓" : "?"
                    color: parent.readable ? "#28A745" : list.secondary
                    font.pixelSize: 13
                    font.bold: true
                }
                Label { objectName: "name"; text: modelData.name; font.pixelSize: 13; textFormat: Text.PlainText }
                Item { Layout.fillWidth: true }
                Label { objectName: "label"; text: modelData.label; font.pixelSize: 13; color: list.secondary }
            }
        }
    }
}
