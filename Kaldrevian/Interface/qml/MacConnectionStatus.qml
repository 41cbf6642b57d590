import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The viewer window's connection pill: one line, the remote's name as its tool tip.
Control {
    id: pill
    objectName: "mac.remote.connectionStatus"
    property string name
    property string summary
    horizontalPadding: 12
    verticalPadding: 6
    hoverEnabled: true
    ToolTip.visible: hovered && name !== ""
    ToolTip.text: name
    Accessible.role: Accessible.StaticText
    Accessible.name: name + " · " + summary
    contentItem: RowLayout {
        spacing: 8
        Image {
            source: "image://symbol/desktopcomputer"
            sourceSize: Qt.size(16, 16)
            Accessible.ignored: true
        }
        Label {
            objectName: "mac.remote.connectionStatus.summary"
            text: pill.summary
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Layout.fillWidth: true
            Accessible.ignored: true
        }
    }
}
