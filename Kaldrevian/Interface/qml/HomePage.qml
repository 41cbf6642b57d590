import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The home page: the computers this Mac connects to, then this Mac as a
// host (setup card or status block), the curtain card and the cards of a
// running code connection and of waiting viewer requests.
ColumnLayout {
    id: page
    objectName: "agent.home"
    required property QtObject view
    // The diagnostics and support objects; none without them.
    property QtObject details: null
    // The setup views' object (launch at login, file access); none without a model.
    property QtObject setup: null
    readonly property var s: view.state
    readonly property color orange: "#FF9500"
    spacing: 16

    // 1.
    PageHeader { name: "agent.home.connectionsHeader"; title: L.t("접속할 컴퓨터"); Layout.fillWidth: true }
    // 2.
    MacAssistancePage { page: view.connectionsPage; diagnostics: details; Layout.fillWidth: true }
    // 3.
    Rectangle {
        objectName: "agent.home.divider"
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        Layout.preferredHeight: 1
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
    }
    // 4.
    PageHeader {
        name: "agent.home.thisMac"
        title: L.t("이 Mac")
        subtitle: page.s.thisMacSubtitle || ""
        Layout.fillWidth: true
    }
    // 5. The home setup card, while this Mac is not ready to be reached.
    SettingsCard {
        objectName: "agent.home.setupCard"
        visible: page.s.showsHomeSetup === true
        Loader {
            width: parent.width
            active: parent.visible
            sourceComponent: HomeSetupCard { view: page.view; setup: page.setup }
        }
    }
    // 6. The status block: the copy button of the last connection failure log, then the status card.
    Loader {
        objectName: "agent.home.copyLog"
        active: page.s.showsHomeSetup === false && page.details !== null && page.details.copyButton.hasLog
        visible: active
        sourceComponent: CopyConnectionLogButton { model: page.details.copyButton }
    }
    MacDashboard {
        objectName: "agent.dashboard"
        visible: page.s.showsHomeSetup === false
        view: page.view
        Layout.fillWidth: true
    }
    // 7. The curtain card.
    SettingsCard {
        objectName: "agent.curtain"
        ColumnLayout {
            width: parent.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Image { source: "image://symbol/eye.slash"; sourceSize: Qt.size(16, 16) }
                Label { text: L.t("Mac 화면 가리기"); Layout.fillWidth: true }
                BusyIndicator {
                    objectName: "agent.curtain.busy"
                    visible: page.s.curtainPending === true
                    running: visible
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                }
                Button {
                    objectName: "agent.curtain.toggle"
                    text: page.s.curtainButton || ""
                    enabled: page.s.curtainPending !== true
                    onClicked: page.view.toggleCurtain()
                }
            }
            Label {
                objectName: "agent.curtain.notice"
                visible: (page.s.curtainNotice || "") !== ""
                text: page.s.curtainNotice || ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: page.orange
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
    // 8.
    MacAssistancePage { page: view.hostingPage; Layout.fillWidth: true }
    // 9. The code-connection card.
    Pane {
        objectName: "agent.codeConnection"
        visible: page.s.codeCardShown === true
        Layout.fillWidth: true
        padding: 16
        background: Rectangle { radius: 16; color: Qt.rgba(palette.base.r, palette.base.g, palette.base.b, 0.85) }
        RowLayout {
            width: parent.width
            Image { source: "image://symbol/person.crop.circle"; sourceSize: Qt.size(18, 18) }
            Label {
                objectName: "agent.codeConnection.text"
                text: page.s.codeCardText || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Button {
                objectName: "agent.codeConnection.stop"
                text: L.t("연결 종료")
                palette.buttonText: "#D70015"
                onClicked: page.view.stopCodeConnection()
            }
        }
    }
    // 10. The approval card.
    Pane {
        objectName: "agent.approvalCard"
        visible: page.s.approvalShown === true
        Layout.fillWidth: true
        padding: 18
        background: Rectangle { radius: 16; color: Qt.rgba(1, 0x95 / 255, 0, 0.09) }
        ColumnLayout {
            width: parent.width
            spacing: 13
            RowLayout {
                spacing: 6
                Image { source: "qrc:/Zorvik/Interface/resources/person-question.svg"; sourceSize: Qt.size(18, 18) }
                Label {
                    objectName: "agent.approvalCard.title"
                    text: L.t("연결 승인 요청")
                    font.pixelSize: 15
                    font.bold: true
                    color: page.orange
                }
            }
            ColumnLayout {
                objectName: "agent.approvalCard.codeRequest"
                visible: page.s.codeRequestShown === true
                spacing: 8
                Layout.fillWidth: true
                Label {
                    objectName: "agent.approvalCard.codeRequest.name"
                    text: page.s.codeRequestText || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                TextEdit {
                    objectName: "agent.approvalCard.confirmation"
                    text: page.s.confirmationLine || ""
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    color: palette.windowText
                }
                RowLayout {
                    Button {
                        objectName: "agent.approvalCard.reject"
                        text: L.t("거절")
                        onClicked: page.view.rejectCodeRequest()
                    }
                    Button {
                        objectName: "agent.approvalCard.approveOnce"
                        text: L.t("이번만 허용")
                        onClicked: page.view.approveCodeRequest(false)
                    }
                    Button {
                        objectName: "agent.approvalCard.register"
                        text: L.t("내 컴퓨터로 등록")
                        highlighted: true
                        onClicked: page.view.approveCodeRequest(true)
                    }
                }
            }
            ColumnLayout {
                objectName: "agent.approvalCard.hello"
                visible: page.s.helloShown === true
                spacing: 6
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "agent.approvalCard.hello.text"
                        text: page.s.helloText || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "agent.approvalCard.hello.reject"
                        text: L.t("거절")
                        onClicked: page.view.rejectHello()
                    }
                    Button {
                        objectName: "agent.approvalCard.hello.approve"
                        text: L.t("승인")
                        highlighted: true
                        onClicked: page.view.approveHello()
                    }
                }
                Label {
                    objectName: "agent.approvalCard.hello.key"
                    text: page.s.helloKey || ""
                    font.family: "monospace"
                    font.pixelSize: 11
                }
            }
        }
    }
}
