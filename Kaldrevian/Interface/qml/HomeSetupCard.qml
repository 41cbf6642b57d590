import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The home page's setup card: the checklist filled from the host model, with
// the files-and-launch preparation, the compact permissions panel and the
// sign-in section as its contents.
MacHomeSetupView {
    id: card
    required property QtObject view
    // The setup views' object (launch at login, file access); none without a model.
    property QtObject setup: null
    readonly property var s: view.state

    screen: s.screenAllowed === true
    accessibility: s.accessibilityAllowed === true
    signedIn: s.signedIn === true
    control: s.allowControl === true
    unattended: s.setupUnattended === true
    sharing: s.sharing === true
    busy: s.setupBusy === true
    routeStatus: s.setupRouteStatus || ""
    notice: s.setupNotice || ""
    captureVerified: s.captureVerified === true
    restartRequired: s.permissionRestartRequired === true
    readyToRestart: s.permissionSetupReadyToRestart === true
    restartBlocked: s.setupRestartBlocked === true
    restartNotice: s.restartNotice || ""
    stage: s.setupStage || "permissions"
    steps: s.setupSteps || []
    startShown: s.setupStartShown === true
    startTitle: s.setupStartTitle || ""
    onRestart: view.permissionAction("restart")
    onStart: view.startHosting()

    fileAccessContent: card.setup !== null ? fileAccess : null
    permissionContent: Component { AgentPermissions { view: card.view; compact: true } }
    loginContent: Component { CloudHostView { account: card.view.cloudAccount } }

    Component {
        id: fileAccess
        ColumnLayout {
            objectName: "agent.home.setup.fileAccess"
            spacing: 12
            RowLayout {
                spacing: 6
                Image { source: "image://symbol/folder"; sourceSize: Qt.size(16, 16) }
                Label { text: L.t("파일·영상 접근 준비"); font.pixelSize: 15; font.bold: true }
            }
            MacFileAccessSettings { setup: card.setup; Layout.fillWidth: true }
            ReceivedFilesSection { view: card.view; Layout.fillWidth: true }
            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15) }
            RowLayout {
                spacing: 6
                Image { source: "image://symbol/power"; sourceSize: Qt.size(16, 16) }
                Label { text: L.t("자동 실행·연결 대기 준비"); font.pixelSize: 15; font.bold: true }
            }
            Label {
                text: L.t("로그인 시 실행, 원격 접속과 잠자기 설정을 처음부터 함께 확인해 주세요.")
                font.pixelSize: 11
                color: card.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            LoginItemView { item: card.setup.loginItem; initialPreparation: true; Layout.fillWidth: true }
        }
    }
}
