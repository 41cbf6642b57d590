import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The account page: sign-in (or the way home while this Mac is not ready)
// and, once signed in, the same-account connection's state.
ColumnLayout {
    id: page
    objectName: "agent.accountPage"
    required property QtObject view
    readonly property var s: view.state
    spacing: 20

    PageHeader { name: "agent.account.header"; title: L.t("계정"); Layout.fillWidth: true }

    SettingsCard {
        objectName: "agent.account.card"
        Item {
            width: parent.width
            implicitHeight: page.s.accountPrompt === true ? prompt.implicitHeight : host.implicitHeight
            ColumnLayout {
                id: prompt
                objectName: "agent.account.prompt"
                visible: page.s.accountPrompt === true
                width: parent.width
                spacing: 12
                Label {
                    objectName: "agent.account.prompt.text"
                    text: L.t("로그인 전에 Mac 연결 준비를 마쳐 주세요.")
                    font.pixelSize: 15
                    font.bold: true
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "agent.account.prepareAtHome"
                    text: L.t("홈에서 준비하기")
                    highlighted: true
                    onClicked: page.view.select("home")
                }
            }
            CloudHostView {
                id: host
                visible: page.s.accountPrompt !== true
                width: parent.width
                account: page.view.cloudAccount
            }
        }
    }

    SettingsCard {
        objectName: "agent.account.connection"
        visible: page.s.signedIn === true
        ColumnLayout {
            width: parent.width
            spacing: 9
            Label { text: L.t("연결 상태"); font.pixelSize: 15; font.bold: true }
            TextEdit {
                objectName: "agent.account.connection.text"
                text: page.s.accountConnectionText || ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
                wrapMode: TextEdit.Wrap
                Layout.fillWidth: true
            }
            Button {
                objectName: "agent.account.refresh"
                text: L.t("상태 새로고침")
                onClicked: page.view.refreshAccountStatus()
            }
        }
    }
}
