import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.impl

// The reboot-recovery panel: bound to its controller (a bridge object), no logic of its own.
Item {
    id: root
    property QtObject recovery
    width: 560
    height: 640
    // The height its shown content needs, for a page that places the panel.
    readonly property real contentHeight: group.visible ? group.implicitHeight + 32 : 0
    readonly property real captionSize: Qt.application.font.pixelSize * 0.85

    Component.onCompleted: root.recovery.refresh()

    ScrollView {
        anchors.fill: parent
        anchors.margins: 16
        contentWidth: availableWidth

        ColumnLayout {
            id: group
            objectName: "agent.rebootRecovery.experimental"
            property bool expanded: false
            width: parent.width
            visible: root.recovery.shown
            spacing: 8

            ItemDelegate {
                objectName: "agent.rebootRecovery.disclosure"
                text: (group.expanded ? "▾  " : "▸  ") + "재부팅 복구 (실험)"
                font.bold: true
                Layout.fillWidth: true
                onClicked: group.expanded = !group.expanded
            }

            ColumnLayout {
                objectName: "agent.rebootRecovery.content"
                visible: group.expanded
                enabled: !root.recovery.busy
                spacing: 8
                Layout.fillWidth: true
                Layout.leftMargin: 12

                // 1
                RowLayout {
                    spacing: 6
                    IconImage {
                        name: "applications-science-symbolic"
                        sourceSize: Qt.size(14, 14)
                        color: "darkorange"
                    }
                    Label {
                        objectName: "agent.rebootRecovery.badge"
                        text: "실험 기능 · 호환성 확인 중"
                        font.pixelSize: root.captionSize
                        font.weight: Font.DemiBold
                        color: "darkorange"
                    }
                }
                // 2
                Label {
                    objectName: "agent.rebootRecovery.explanation"
                    text: "집 밖에서 이 Mac의 재부팅 후 첫 로그인을 시도하는 기능입니다. Mac과 공유기 환경에 따라 실패할 수 있어요. 처음에는 Mac을 직접 조작할 수 있는 곳에서 설정해 주세요."
                    font.pixelSize: root.captionSize
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                // 3a
                RowLayout {
                    objectName: "agent.rebootRecovery.configured"
                    visible: root.recovery.recoveryEnabled
                    spacing: 6
                    IconImage {
                        name: "emblem-ok-symbolic"
                        sourceSize: Qt.size(16, 16)
                        color: palette.text
                    }
                    Label { text: "Mac 설정 완료 · 실제 복구는 별도 확인" }
                    Button {
                        objectName: "agent.rebootRecovery.turnOff"
                        text: "재부팅 복구 끄기"
                        onClicked: root.recovery.turnOff()
                    }
                }
                // 3b
                Button {
                    objectName: "agent.rebootRecovery.setup"
                    visible: !root.recovery.recoveryEnabled
                    text: "실험 기능 설정"
                    onClicked: setupDialog.open()
                }
                // 3c
                Button {
                    objectName: "agent.rebootRecovery.retryRemoval"
                    visible: !root.recovery.recoveryEnabled && root.recovery.hasMapping
                    text: "남은 외부 연결 제거 다시 시도"
                    onClicked: root.recovery.turnOff()
                }
                // 4
                Button {
                    objectName: "agent.rebootRecovery.approval"
                    visible: root.recovery.approvalRequired
                    text: "백그라운드 서비스 승인 열기"
                    onClicked: root.recovery.openHelpersGuide()
                }
                // 5
                RowLayout {
                    spacing: 8
                    Button {
                        objectName: "agent.rebootRecovery.remoteLogin"
                        text: "macOS 원격 로그인 설정 열기"
                        onClicked: root.recovery.openRemoteLoginGuide()
                    }
                    Label {
                        objectName: "agent.rebootRecovery.sshState"
                        text: root.recovery.sshState
                        font.pixelSize: root.captionSize
                        opacity: 0.7
                    }
                }
                // 6
                Label {
                    objectName: "agent.rebootRecovery.remoteLoginHint"
                    text: "원격 로그인을 켜고 이 Mac 계정의 접근을 허용해 주세요. 로그인 시 조르빅 자동 실행과 원격 접속도 켜져 있어야 합니다."
                    font.pixelSize: root.captionSize
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                // 7a
                Button {
                    objectName: "agent.rebootRecovery.prepareRouter"
                    visible: root.recovery.recoveryEnabled
                    text: "공유기에서 외부 연결 준비"
                    onClicked: routerDialog.open()
                }
                // 7b, 7c, 7d
                RowLayout {
                    visible: root.recovery.recoveryEnabled
                    spacing: 8
                    Layout.fillWidth: true
                    TextField {
                        objectName: "agent.rebootRecovery.endpoint"
                        placeholderText: "외부 주소 또는 공유기 도메인"
                        text: root.recovery.endpoint
                        onTextEdited: root.recovery.endpoint = text
                        Layout.fillWidth: true
                    }
                    TextField {
                        objectName: "agent.rebootRecovery.port"
                        placeholderText: "포트"
                        text: root.recovery.portText
                        validator: IntValidator { bottom: 0; top: 999999 }
                        inputMethodHints: Qt.ImhDigitsOnly
                        onTextEdited: root.recovery.portText = text
                        Layout.preferredWidth: 90
                    }
                    Button {
                        objectName: "agent.rebootRecovery.saveEndpoint"
                        text: "주소 저장"
                        onClicked: root.recovery.saveEndpoint()
                    }
                }
                // 7e
                Label {
                    objectName: "agent.rebootRecovery.registerHint"
                    visible: root.recovery.recoveryEnabled
                    text: "휴대폰 기기 메뉴의 ‘고급 기능 → 재부팅 복구 설정 (실험)’에서 등록하세요. 공유기 초기화나 외부 주소가 바뀌면 다시 설정해야 할 수 있어요."
                    font.pixelSize: root.captionSize
                    opacity: 0.7
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                // 8
                Label {
                    objectName: "agent.rebootRecovery.notice"
                    visible: root.recovery.notice !== ""
                    text: root.recovery.notice
                    font.pixelSize: root.captionSize
                    color: "darkorange"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }

    Dialog {
        id: setupDialog
        objectName: "agent.rebootRecovery.confirmSetup"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(root.width - 40, 480)
        modal: true
        title: root.recovery.setupTitle
        contentItem: Label {
            text: root.recovery.setupMessage
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "agent.rebootRecovery.confirmSetup.action"
                text: root.recovery.setupAction
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "agent.rebootRecovery.confirmSetup.cancel"
                text: "취소"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: root.recovery.confirmSetup()
    }

    Dialog {
        id: routerDialog
        objectName: "agent.rebootRecovery.confirmRouter"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(root.width - 40, 480)
        modal: true
        title: root.recovery.routerTitle
        contentItem: Label {
            text: root.recovery.routerMessage
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                objectName: "agent.rebootRecovery.confirmRouter.action"
                text: root.recovery.routerAction
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                objectName: "agent.rebootRecovery.confirmRouter.cancel"
                text: "취소"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: root.recovery.confirmRouter()
    }
}
