// The standby display's settings: the switch, the controller's message and,
// after a failure, the retry. `preference` and `retry` are actions the owner
// binds: the switch triggers `preference` (the owner reads its state and sets
// it when the preference changes), the button triggers `retry`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: view
    property string message: ""
    property bool failed: false
    spacing: 6

    Switch {
        objectName: "agent.monitorContinuity"
        text: "모니터 없이 사용"
        onToggled: preference.trigger()
    }
    Label {
        objectName: "agent.monitorContinuity.message"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: view.message
        font.pointSize: Math.max(1, Qt.application.font.pointSize * 0.85)
        color: palette.placeholderText
    }
    Button {
        objectName: "agent.monitorContinuity.retry"
        text: "대기 화면 다시 준비"
        visible: view.failed
        onClicked: retry.trigger()
    }
}
