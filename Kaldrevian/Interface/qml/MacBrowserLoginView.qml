import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Signing this computer in through the web browser: the start button, or
// the running sign-in's confirmation code with reopen, copy and cancel.
ColumnLayout {
    id: block
    objectName: "agent.browserLogin"
    required property QtObject login
    spacing: 10

    Button {
        objectName: "agent.browserLogin.start"
        visible: !block.login.hasSession
        text: L.t("브라우저에서 Apple로 로그인")
        icon.name: "web-browser-symbolic"
        enabled: !block.login.busy && block.login.available
        onClicked: block.login.start()
    }
    Label {
        objectName: "agent.browserLogin.preparing"
        visible: !block.login.hasSession && !block.login.available
        text: L.t("로그인을 준비하고 있어요.")
        font.pixelSize: 11
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    }

    RowLayout {
        visible: block.login.hasSession
        spacing: 6
        Image { source: "image://symbol/clock"; sourceSize: Qt.size(16, 16) }
        Label { objectName: "agent.browserLogin.waiting"; text: L.t("브라우저에서 로그인을 마쳐 주세요") }
    }
    TextEdit {
        objectName: "agent.browserLogin.code"
        // Read-only, so the accessibility bus shows it as text a reader speaks.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.description: text
        visible: block.login.hasSession
        text: block.login.codeLine
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        font.family: "monospace"
        font.pixelSize: 13
        color: palette.windowText
    }
    RowLayout {
        visible: block.login.hasSession
        Button {
            objectName: "agent.browserLogin.reopen"
            text: L.t("브라우저 다시 열기")
            onClicked: block.login.openBrowser()
        }
        Button {
            objectName: "agent.browserLogin.copy"
            text: L.t("로그인 링크 복사")
            onClicked: block.login.copyLink()
        }
        Button {
            objectName: "agent.browserLogin.cancel"
            text: L.t("취소")
            onClicked: block.login.cancel()
        }
    }
}
