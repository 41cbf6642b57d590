import QtQuick
import QtQuick.Controls.Basic
import Zorvik.Interface

// A bordered button that records one key chord after a click.
Rectangle {
    id: root
    property int key
    property int modifiers
    property string prompt
    readonly property alias recorder: item
    readonly property alias recording: item.recording
    // The owner writes the chord, then runs its onRecord.
    signal recorded(int key, int modifiers)

    implicitWidth: 210
    implicitHeight: 30
    radius: 6
    color: item.recording ? Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.15) : palette.button
    border.width: item.activeFocus ? 2 : 1
    border.color: item.activeFocus ? palette.highlight : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.25)

    ChordRecorderItem {
        id: item
        objectName: root.objectName.length > 0 ? root.objectName + ".item" : "chordRecorder.item"
        anchors.fill: parent
        key: root.key
        modifiers: root.modifiers
        prompt: root.prompt
        onRecorded: (k, m) => root.recorded(k, m)
        Accessible.role: Accessible.Button
        Accessible.name: item.title
        Accessible.description: item.toolTip
        ToolTip.visible: hover.hovered
        ToolTip.text: item.toolTip
        ToolTip.delay: 600
        HoverHandler { id: hover }
    }
    Label {
        objectName: root.objectName.length > 0 ? root.objectName + ".title" : "chordRecorder.title"
        anchors.centerIn: parent
        width: parent.width - 12
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: item.title
        font.pixelSize: 12
        renderType: Text.NativeRendering
    }
}
