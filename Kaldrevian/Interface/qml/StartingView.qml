import QtQuick
import QtQuick.Controls.Basic

// Shown while the host model is being made.
Rectangle {
    id: view
    objectName: "app.starting"
    signal appeared()
    color: palette.window
    BusyIndicator {
        objectName: "app.starting.indicator"
        anchors.centerIn: parent
        running: true
    }
    Component.onCompleted: Qt.callLater(view.appeared)
}
