import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.impl

// The settings block of the closed-lid feature.
ColumnLayout {
    id: view
    spacing: 8
    // The controller's fields and actions (a bridge object set by its owner).
    property QtObject controller
    property bool remoteAccess: false
    property bool refreshOnAppear: true
    property bool detailsShown: false

    Component.onCompleted: if (refreshOnAppear && controller) controller.appeared(remoteAccess)

    Switch {
        objectName: "agent.closedDisplay"
        text: "충전 중 덮개를 닫아도 잠자기 방지"
        checked: view.controller.enabled
        enabled: !view.controller.preparingUpdate
        onToggled: view.controller.setEnabled(checked)
    }
    RowLayout {
        visible: view.controller.active && !view.controller.showsProgress
        spacing: 4
        IconImage {
            name: "emblem-ok"
            color: "green"
            sourceSize: Qt.size(14, 14)
        }
        Label {
            objectName: "agent.closedDisplay.active"
            text: "작동 중 · 덮개를 닫아도 원격접속 대기 유지"
            color: "green"
            font.pixelSize: 11
        }
    }
    RowLayout {
        visible: !view.controller.powered || !view.remoteAccess
        spacing: 4
        IconImage {
            name: view.controller.powered ? "computer" : "ac-adapter"
            color: "#7a7a7a"
            sourceSize: Qt.size(14, 14)
        }
        Label {
            objectName: "agent.closedDisplay.hint"
            text: !view.controller.powered ? "충전기를 연결해 주세요" : "원격 접속을 먼저 켜 주세요"
            color: "#7a7a7a"
            font.pixelSize: 11
        }
    }
    ColumnLayout {
        objectName: "agent.closedDisplay.approval"
        visible: view.controller.enabled && !view.controller.installed
        spacing: 4
        Label {
            text: "처음 한 번 백그라운드 기능을 승인하면 충전 중 원격 접속을 켰을 때 자동으로 작동해요."
            color: "#7a7a7a"
            font.pixelSize: 11
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Button {
            objectName: "agent.closedDisplay.register"
            icon.name: "security-high"
            text: view.controller.approvalRequired ? "시스템 승인 설정 열기" : "백그라운드 기능 승인"
            onClicked: view.controller.registerDaemon()
        }
    }
    RowLayout {
        objectName: "agent.closedDisplay.restore"
        visible: view.controller.installed && view.controller.restorationUnconfirmed && !view.controller.showsProgress
        Button {
            icon.name: "view-refresh"
            text: "잠자기 설정 다시 확인"
            onClicked: view.controller.retryRestore()
        }
        Button {
            icon.name: "security-high"
            text: "시스템 승인 설정 확인"
            onClicked: view.controller.checkApproval()
        }
    }
    ColumnLayout {
        objectName: "agent.closedDisplay.failure"
        visible: view.controller.registrationFailure.length > 0
        Button {
            flat: true
            text: (view.detailsShown ? "▾ " : "▸ ") + "등록 오류 세부 정보"
            onClicked: view.detailsShown = !view.detailsShown
        }
        TextEdit {
            visible: view.detailsShown
            text: view.controller.registrationFailure
            readOnly: true
            selectByMouse: true
            font.pixelSize: 11
            color: "#303030"
        }
    }
    BusyIndicator {
        objectName: "agent.closedDisplay.progress"
        visible: view.controller.showsProgress
        running: visible
        Layout.preferredWidth: 20
        Layout.preferredHeight: 20
    }
    Label {
        objectName: "agent.closedDisplay.notice"
        visible: view.controller.notice.length > 0
        text: view.controller.notice
        color: "orange"
        font.pixelSize: 11
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
