import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Whether this computer is signed in to the account service: the browser
// sign-in while it is not, progress, sign-out and the account's notice. The
// account's state only; the view keeps none of its own.
ColumnLayout {
    id: view
    objectName: "agent.cloudAccount"
    required property QtObject account
    spacing: 12

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property color orange: "#FF9500"
    // Not ready, signed in or signed out, decided in this order.
    readonly property string state_: !account.canSignIn ? "notReady" : (account.signedIn ? "signedIn" : "signedOut")
    // The sign-in task's identity: signed in, then whether the window is the active one.
    readonly property string taskKey: (account.signedIn ? "true" : "false") + ":" + (Window.active ? "true" : "false")

    function syncTask() {
        if (view.visible) view.account.restartSignInTask(view, view.taskKey)
        else view.account.endSignInTask(view)
    }
    onTaskKeyChanged: syncTask()
    onVisibleChanged: syncTask()
    Component.onCompleted: syncTask()
    Component.onDestruction: view.account.endSignInTask(view)

    RowLayout {
        spacing: 6
        Image { source: "image://symbol/apple.logo"; sourceSize: Qt.size(16, 16) }
        Label { objectName: "agent.cloudAccount.title"; text: L.t("Apple 계정"); font.pixelSize: 13; font.bold: true }
    }

    Label {
        objectName: "agent.cloudAccount.notReady"
        visible: view.state_ === "notReady"
        text: L.t("지금은 Apple 로그인을 준비할 수 없어요. 잠시 후 다시 시도해 주세요.")
        font.pixelSize: 12
        color: view.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    Label {
        objectName: "agent.cloudAccount.signedIn"
        visible: view.state_ === "signedIn"
        text: L.t("로그인됨")
        font.pixelSize: 11
        color: view.secondary
    }
    RowLayout {
        objectName: "agent.cloudAccount.checkingDevices"
        visible: view.state_ === "signedIn" && view.account.checkingDevices
        spacing: 6
        BusyIndicator { running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
        Label { objectName: "agent.cloudAccount.checkingDevices.text"; text: L.t("기기 목록 불러오는 중…"); color: view.secondary }
    }
    Button {
        objectName: "agent.cloudAccount.signOut"
        visible: view.state_ === "signedIn"
        text: L.t("로그아웃")
        onClicked: view.account.signOut()
    }

    RowLayout {
        objectName: "agent.cloudAccount.busy"
        visible: view.state_ === "signedOut" && view.account.busy
        spacing: 6
        BusyIndicator { running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
        Label { objectName: "agent.cloudAccount.busy.text"; text: L.t("Apple 로그인 확인 중…"); color: view.secondary }
    }
    MacBrowserLoginView {
        visible: view.state_ === "signedOut"
        login: view.account.browserLogin
        Layout.fillWidth: true
    }
    Button {
        objectName: "agent.cloudAccount.retry"
        visible: view.state_ === "signedOut"
        text: L.t("로그인 다시 시도")
        font.pixelSize: 11
        enabled: !view.account.busy && !view.account.hasSession
        onClicked: view.account.retry()
    }

    // The account's last message, in every state: selectable, so that it can be copied.
    TextEdit {
        objectName: "agent.cloudAccount.notice"
        visible: view.account.hasNotice
        text: view.account.notice
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.pixelSize: 11
        color: view.orange
        Layout.fillWidth: true
    }
}
