import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A labelled chord row: the title as given, and the recorder at 210 × 30.
RowLayout {
    id: root
    property string title
    property int key
    property int modifiers
    property string identifier
    signal recorded(int key, int modifiers)

    Layout.fillWidth: true
    Label { text: root.title; font.pixelSize: 13 }
    Item { Layout.fillWidth: true }
    ChordRecorder {
        objectName: root.identifier
        Layout.preferredWidth: 210
        Layout.preferredHeight: 30
        key: root.key
        modifiers: root.modifiers
        onRecorded: (k, m) => root.recorded(k, m)
    }
}
