import QtQuick
import Zorvik.Interface

// The permissions panel over the agent window's model: the settings page's
// card (full) and the home setup card's permission content (compact).
MacPermissionsView {
    id: panel
    required property QtObject view
    readonly property var s: view.state
    screen: s.screenAllowed === true
    accessibility: s.accessibilityAllowed === true
    checking: s.checkingPermissions === true
    captureVerified: s.captureVerified === true
    captureNotice: s.captureNotice || ""
    screenNeedsRestart: s.screenNeedsRestart === true
    restartBlocked: s.permissionRestartBlocked === true
    restartNotice: s.restartNotice || ""
    onOpenScreen: view.permissionAction("openScreen")
    onOpenAccessibility: view.permissionAction("openAccessibility")
    onRefresh: view.permissionAction("refresh")
    onVerifyCapture: view.permissionAction("verifyCapture")
    onRestart: view.permissionAction("restart")
}
