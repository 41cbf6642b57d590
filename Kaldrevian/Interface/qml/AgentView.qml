import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The host agent's window content: the sidebar of four pages beside the page
// shown, and the approval sheet of a waiting code request.
Item {
    id: root
    objectName: "agent.view"
    required property QtObject view
    required property QtObject approval
    // The diagnostics and support objects; none without them.
    property QtObject details: null
    // The setup views' object; none without a model.
    property QtObject setup: null

    SplitView {
        id: split
        objectName: "agent.split"
        anchors.fill: parent
        orientation: Qt.Horizontal

        AgentSidebar {
            objectName: "agent.sidebar"
            view: root.view
            SplitView.minimumWidth: 180
            SplitView.preferredWidth: 212
            SplitView.maximumWidth: 280
        }

        ScrollView {
            id: detail
            objectName: "agent.detail"
            SplitView.fillWidth: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            contentWidth: availableWidth
            contentHeight: container.implicitHeight + 52
            background: Rectangle { color: palette.window }

            ColumnLayout {
                id: container
                objectName: "agent.page"
                x: 28
                y: 26
                width: Math.max(0, Math.min(760, detail.availableWidth - 56))
                spacing: 20

                Label {
                    objectName: "agent.pageTitle"
                    text: root.view.pageTitle
                    font.pixelSize: 24
                    font.bold: true
                    Layout.fillWidth: true
                }
                HomePage {
                    view: root.view
                    details: root.details
                    visible: root.view.page === "home"
                    Layout.fillWidth: true
                }
                // Until the account page is built: its account section (the note below says the rest comes later).
                CloudHostView {
                    account: root.view.cloudAccount
                    visible: root.view.page === "account"
                    Layout.fillWidth: true
                }
                // Until the settings page is built: its permissions panel, full size.
                MacPermissionsView {
                    visible: root.view.page === "settings"
                    Layout.fillWidth: true
                    screen: root.view.state.screenAllowed === true
                    accessibility: root.view.state.accessibilityAllowed === true
                    compact: false
                    checking: root.view.state.checkingPermissions === true
                    captureVerified: root.view.state.captureVerified === true
                    captureNotice: root.view.state.captureNotice || ""
                    screenNeedsRestart: root.view.state.screenNeedsRestart === true
                    restartBlocked: root.view.state.restartBlocked === true
                    restartNotice: root.view.state.restartNotice || ""
                    onOpenScreen: root.view.permissionAction("openScreen")
                    onOpenAccessibility: root.view.permissionAction("openAccessibility")
                    onRefresh: root.view.permissionAction("refresh")
                    onVerifyCapture: root.view.permissionAction("verifyCapture")
                    onRestart: root.view.permissionAction("restart")
                }
                // Until the settings page is built: launch at login and file access.
                Loader {
                    objectName: "agent.settings.setupViews"
                    active: root.setup !== null && root.view.page === "settings"
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: ColumnLayout {
                        spacing: 16
                        Label { text: L.t("자동 실행·잠자기"); font.pixelSize: 15; font.bold: true }
                        LoginItemView { item: root.setup.loginItem; initialPreparation: false; Layout.fillWidth: true }
                        MacFileAccessSettings { setup: root.setup; Layout.fillWidth: true }
                    }
                }
                // The details page: information and diagnostics.
                Loader {
                    objectName: "agent.detailsPage"
                    active: root.details !== null && root.view.page === "details"
                    visible: active
                    Layout.fillWidth: true
                    // The page scrolls on its own: it takes the column's visible height.
                    Layout.preferredHeight: Math.max(360, detail.availableHeight - 100)
                    sourceComponent: InfoDiagnosticsPage { details: root.details }
                }
                // The account and settings pages come later: their place says so.
                Label {
                    objectName: "agent.laterPage"
                    visible: root.view.page !== "home" && !(root.view.page === "details" && root.details !== null)
                    text: L.t("이 화면은 아직 준비 중이에요.")
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }

    ApprovalSheet { approval: root.approval }

    // The remote-display settings sheet: its settings view comes later, so it holds nothing yet.
    Dialog {
        objectName: "agent.remoteDisplaySettings"
        parent: Overlay.overlay
        modal: true
        anchors.centerIn: parent
        visible: root.view.showingRemoteDisplaySettings
        onClosed: root.view.showingRemoteDisplaySettings = false
    }

    Component.onCompleted: view.appeared()
    Component.onDestruction: view.disappeared()
}
