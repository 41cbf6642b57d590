import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Holds the first-run view's and the agent window's place: the host's status.
Rectangle {
    id: page
    objectName: "agent.standIn"
    property string status
    property string homeStatus
    property bool homeSetupCompleted
    // The diagnostics' objects (SupportViews); the copy button shows while a failure log exists.
    property QtObject details: null
    color: palette.window

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(560, page.width - 72)
        spacing: 12
        Label {
            objectName: "agent.standIn.status"
            text: L.t(page.status)
            font.pixelSize: 20
            font.bold: true
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "agent.standIn.homeStatus"
            text: page.homeStatus
            font.pixelSize: 14
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Loader {
            objectName: "agent.standIn.copyLog"
            active: page.details !== null && page.details.copyButton.hasLog
            visible: active
            sourceComponent: CopyConnectionLogButton { model: page.details.copyButton }
        }
    }
}
