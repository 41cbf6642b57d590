import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Zorvik.Interface

// The first-run flow: the header, the current step's title and description
// and its controls. The flow object decides; this only lays it out.
ScrollView {
    id: root
    objectName: "agent.firstSetup"
    required property QtObject flow
    // The setup views' object (the clipboard of the background details).
    property QtObject setup: null
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property color orange: "#FF9500"
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    contentWidth: availableWidth
    background: Rectangle { color: palette.window }

    // The step's one highlighted button, pressed by Return.
    component PrimaryButton: Button {
        highlighted: true
        font.pixelSize: 15
        padding: 12
    }

    Item {
        width: root.availableWidth
        implicitHeight: column.implicitHeight + 80
        ColumnLayout {
            id: column
            x: Math.max(40, (parent.width - width) / 2)
            y: 40
            width: Math.min(560, parent.width - 80)
            spacing: 24

            Label {
                objectName: "agent.firstSetup.header"
                text: "▭ " + L.t("Zorvik 준비")
                font.pixelSize: 15
                font.bold: true
                color: root.secondary
            }
            ColumnLayout {
                spacing: 12
                Layout.fillWidth: true
                Label {
                    objectName: "agent.firstSetup.title"
                    text: L.t(root.flow.title)
                    font.pixelSize: 28
                    font.bold: true
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "agent.firstSetup.description"
                    text: L.t(root.flow.description)
                    color: root.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }

            // welcome
            PrimaryButton {
                objectName: "agent.firstSetup.begin"
                visible: root.flow.step === "welcome"
                text: L.t("시작하기")
                onClicked: root.flow.begin()
            }
            // screen
            ColumnLayout {
                visible: root.flow.step === "screen"
                spacing: 12
                Layout.fillWidth: true
                PrimaryButton {
                    objectName: "agent.firstSetup.allowScreen"
                    text: L.t("화면 공유 허용")
                    enabled: !root.flow.checkingScreenPermission
                    onClicked: root.flow.allowScreen()
                }
                RowLayout {
                    objectName: "agent.firstSetup.screenChecking"
                    visible: root.flow.checkingScreenPermission
                    BusyIndicator { running: visible; Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
                    Label { text: L.t("권한 확인 중…") }
                }
                Label {
                    objectName: "agent.firstSetup.screenNotice"
                    visible: root.flow.captureNotice !== ""
                    text: root.flow.captureNotice
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: root.orange
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "agent.firstSetup.screenRestart"
                    visible: root.flow.captureNotice !== "" && root.flow.restartRequired
                    flat: true
                    text: L.t("앱 다시 열기")
                    enabled: !root.flow.hasActiveConnection
                    onClicked: root.flow.restart()
                }
            }
            // accessibility
            PrimaryButton {
                objectName: "agent.firstSetup.allowAccessibility"
                visible: root.flow.step === "accessibility"
                text: L.t("원격 조작 허용")
                onClicked: root.flow.allowAccessibility()
            }
            // files
            ColumnLayout {
                visible: root.flow.step === "files"
                spacing: 12
                Layout.fillWidth: true
                MacFirstSetupFileActions {
                    Layout.fillWidth: true
                    results: root.flow.fileResults
                    advice: root.flow.fileAdvice
                    checking: root.flow.fileChecking
                    restartBlocked: root.flow.restartBlocked
                    restartNotice: root.flow.restartNotice
                    rule: root.flow.fileRule
                    onOpenSettings: root.flow.openFullDiskAccess()
                    onRecheck: root.flow.startFileCheckIfNeeded()
                    onRestart: root.flow.restart()
                    onChooseFolder: root.flow.chooseFolder()
                }
                Button {
                    objectName: "agent.firstSetup.deferFiles"
                    flat: true
                    text: L.t("파일 접근은 나중에 설정")
                    onClicked: root.flow.deferFiles()
                }
            }
            // background
            MacBackgroundSetupActions {
                visible: root.flow.step === "background"
                Layout.fillWidth: true
                loginReady: root.flow.loginReady
                helperNeeded: root.flow.helperNeeded
                helperReady: root.flow.helperReady
                approvalRequired: root.flow.approvalRequired
                failures: root.flow.failures
                setup: root.setup
                onRetry: root.flow.retryBackground()
                onOpenSettings: root.flow.openLoginItemsSettings()
                onDeferSetup: root.flow.deferBackground()
            }
            // restart
            ColumnLayout {
                visible: root.flow.step === "restart"
                spacing: 12
                PrimaryButton {
                    objectName: "agent.firstSetup.restart"
                    text: L.t("앱 다시 열기")
                    enabled: !root.flow.hasActiveConnection
                    onClicked: root.flow.restart()
                }
                Label {
                    objectName: "agent.firstSetup.restartNotice"
                    visible: root.flow.restartNotice !== ""
                    text: root.flow.restartNotice
                    font.pixelSize: 11
                    color: root.secondary
                }
            }
            // capture
            ColumnLayout {
                visible: root.flow.step === "capture"
                spacing: 12
                Layout.fillWidth: true
                RowLayout {
                    objectName: "agent.firstSetup.captureChecking"
                    visible: root.flow.checkingScreenPermission
                    BusyIndicator { running: visible; Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
                    Label { text: L.t("화면 확인 중…") }
                }
                PrimaryButton {
                    objectName: "agent.firstSetup.verifyCapture"
                    visible: !root.flow.checkingScreenPermission
                    text: L.t("화면 공유 확인")
                    onClicked: root.flow.verifyCapture()
                }
                Label {
                    objectName: "agent.firstSetup.captureNotice"
                    visible: !root.flow.checkingScreenPermission && root.flow.captureNotice !== ""
                    text: root.flow.captureNotice
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: root.orange
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            // login: the sign-in task runs while the card is on screen
            ColumnLayout {
                objectName: "agent.firstSetup.login"
                visible: root.flow.step === "login"
                spacing: 12
                Layout.fillWidth: true
                onVisibleChanged: visible ? root.flow.loginCardShown() : root.flow.loginCardHidden()
                Component.onCompleted: if (visible) root.flow.loginCardShown()
                MacBrowserLoginView { login: root.flow.login; Layout.fillWidth: true }
                Label {
                    objectName: "agent.firstSetup.accountNotice"
                    visible: root.flow.accountNotice !== ""
                    text: root.flow.accountNotice
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: root.orange
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            // The sign-in the flow went past: the computer was signed in already.
            Label {
                objectName: "agent.firstSetup.loginSkipped"
                visible: (root.flow.step === "connecting" || root.flow.step === "complete") && root.flow.loginSkippedNotice !== ""
                text: root.flow.loginSkippedNotice
                textFormat: Text.PlainText
                color: root.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            // connecting
            ColumnLayout {
                visible: root.flow.step === "connecting"
                spacing: 12
                Layout.fillWidth: true
                BusyIndicator { objectName: "agent.firstSetup.connectingSpinner"; running: visible }
                Label {
                    objectName: "agent.firstSetup.connectingStatus"
                    visible: !root.flow.busy && root.flow.status !== ""
                    text: root.flow.status
                    font.pixelSize: 11
                    color: root.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "agent.firstSetup.retryConnection"
                    visible: !root.flow.busy && root.flow.status !== ""
                    flat: true
                    text: L.t("다시 확인")
                    onClicked: root.flow.retryConnection()
                }
            }
            // complete
            PrimaryButton {
                objectName: "agent.firstSetup.finish"
                visible: root.flow.step === "complete"
                text: L.t("내 컴퓨터 보기")
                onClicked: root.flow.finish()
            }
        }
    }

    // Return presses the current step's highlighted button.
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: root.flow.primaryAction()
    }
    // The main window becoming active again (not its first value).
    Connections {
        target: root.Window.window
        function onActiveChanged() {
            if (root.Window.window && root.Window.window.active) root.flow.sceneBecameActive()
        }
    }
    Component.onCompleted: root.flow.appeared()
}
