import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The remote desktop's UI scale: three picture tiles and, where offered, the original size.
ColumnLayout {
    id: root
    // Raw values of the scale: "recommended", "compact", "large".
    property string selection: "recommended"
    property bool available: true
    property bool fitEnabled: true
    property string hostName
    property string unavailableFitMessage
    // undefined: no original-size row.
    property var originalSize: undefined
    property bool showsPresetSelection: true
    property bool showsPercentages: false
    property var unavailableMessage: undefined
    // Preset raw value to an image address, replacing the built-in pictures.
    property var previewImages: ({})
    property var choices: ["recommended", "compact", "large"]
    signal selectionWritten(string value)
    signal originalSizeWritten(bool value)

    readonly property var stateMap: ({
        selection: selection, available: available, fitEnabled: fitEnabled, hostName: hostName,
        unavailableFitMessage: unavailableFitMessage,
        originalSize: originalSize === undefined ? null : originalSize,
        showsPresetSelection: showsPresetSelection, showsPercentages: showsPercentages,
        unavailableMessage: unavailableMessage === undefined ? null : unavailableMessage, choices: choices
    })
    readonly property var view: SettingsRules.scaleSelector(stateMap)
    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    function apply(w) {
        if (w.originalSize !== undefined) root.originalSizeWritten(w.originalSize)
        if (w.selection !== undefined) root.selectionWritten(w.selection)
    }

    spacing: 14
    Layout.fillWidth: true

    Label { objectName: "session.desktopScale.title"; text: root.view.title; font.pixelSize: 13; font.bold: true }

    AbstractButton {
        id: originalRow
        objectName: "session.desktopScale.original"
        visible: root.view.original !== undefined
        enabled: visible && root.view.original.enabled
        Layout.fillWidth: true
        implicitHeight: Math.max(44, originalText.implicitHeight)
        checkable: false
        checked: visible && root.view.original.checked
        Accessible.name: visible ? root.view.original.text : ""
        Accessible.checkable: true
        Accessible.checked: checked
        onClicked: root.apply(SettingsRules.scaleTapOriginal(root.stateMap))
        contentItem: RowLayout {
            Label { id: originalText; text: originalRow.visible ? root.view.original.text : ""; font.pixelSize: 13 }
            Item { Layout.fillWidth: true }
            Image {
                visible: originalRow.checked
                source: "image://symbol/object-select-symbolic"
                sourceSize: Qt.size(16, 16)
            }
        }
        background: Item {}
    }

    RowLayout {
        objectName: "session.desktopScale.tiles"
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        spacing: 12
        Repeater {
            model: root.view.tiles
            delegate: AbstractButton {
                id: tile
                required property var modelData
                objectName: modelData.identifier
                Layout.fillWidth: true
                enabled: modelData.enabled
                opacity: modelData.opacity
                checked: modelData.selected
                Accessible.name: modelData.accessibilityLabel
                Accessible.checkable: true
                Accessible.checked: modelData.selected
                onClicked: root.apply(SettingsRules.scaleTap(root.stateMap, modelData.preset))
                background: Item {}
                contentItem: ColumnLayout {
                    spacing: 8
                    Rectangle {
                        objectName: tile.modelData.identifier + ".picture"
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 70
                        implicitHeight: 70
                        radius: 12
                        color: tile.modelData.selected ? Qt.rgba(root.primary.r, root.primary.g, root.primary.b, 0.12) : "transparent"
                        border.width: tile.modelData.selected ? 2 : 1
                        border.color: tile.modelData.selected ? root.primary
                                                              : Qt.rgba(root.secondary.r, root.secondary.g, root.secondary.b, 0.2)
                        Image {
                            x: 10; y: 10; width: 50; height: 50
                            smooth: true
                            mipmap: true
                            sourceSize: Qt.size(100, 100)
                            source: root.previewImages[tile.modelData.preset] !== undefined
                                    ? root.previewImages[tile.modelData.preset]
                                    : "qrc:/Zorvik/Interface/resources/" + tile.modelData.image + ".svg"
                        }
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: tile.modelData.title
                        font.pixelSize: 12
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: tile.modelData.secondLine
                        font.family: "Noto Sans Mono CJK KR"
                        font.pixelSize: 11
                        color: root.secondary
                    }
                }
            }
        }
    }

    Label {
        objectName: "session.desktopScale.caption"
        visible: root.view.caption !== undefined
        text: root.view.caption !== undefined ? root.view.caption : ""
        font.pixelSize: 11
        color: root.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
