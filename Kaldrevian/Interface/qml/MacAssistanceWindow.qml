import QtQuick
import QtQuick.Controls.Basic
import Zorvik.Interface

// The remote-desktop window: the session screen while a session is
// presented, an empty area otherwise. Its toolbar holds the connection
// pill and is hidden while the window is full screen.
ApplicationWindow {
    id: window
    objectName: "mac.remote.window"
    required property QtObject screen
    title: screen.name
    minimumWidth: 720
    minimumHeight: 480
    color: "black"

    header: ToolBar {
        objectName: "mac.remote.toolbar"
        visible: window.screen.toolbarVisible
        height: visible ? implicitHeight : 0
        MacConnectionStatus {
            anchors.centerIn: parent
            name: window.screen.name
            summary: window.screen.statusSummary
        }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: window.screen.presented ? sessionScreen : placeholder
    }
    Component {
        id: placeholder
        Item { objectName: "mac.remote.placeholder" }
    }
    Component {
        id: sessionScreen
        MacAssistanceScreen { screen: window.screen }
    }
}
