import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The background step's status rows and buttons: values and actions of its
// owner, no state of its own but the details' disclosure.
ColumnLayout {
    id: block
    objectName: "agent.backgroundActions"
    property bool loginReady: false
    property bool helperNeeded: false
    property bool helperReady: false
    property bool approvalRequired: false
    property var failures: []
    // The setup views' object: its copyText puts the details on the clipboard.
    property QtObject setup: null
    signal retry()
    signal openSettings()
    signal deferSetup()

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property string details: failures.join("\n")
    property bool detailsExpanded: false
    spacing: 12

    component StatusRow: RowLayout {
        property string title
        property bool ready
        Label {
            text: parent.ready ? "✓" : "○"
            color: parent.ready ? "#28A745" : block.secondary
            font.bold: true
        }
        Label {
            objectName: "text"
            text: L.t(parent.title) + " · " + (parent.ready ? L.t("준비됨") : L.t("준비 필요"))
        }
    }

    StatusRow { objectName: "agent.backgroundActions.login"; title: "Mac 로그인 시 자동 실행"; ready: block.loginReady }
    StatusRow {
        objectName: "agent.backgroundActions.helper"
        visible: block.helperNeeded
        title: "덮개 유지용 도우미"
        ready: block.helperReady
    }

    Label {
        objectName: "agent.backgroundActions.approvalText"
        visible: block.approvalRequired
        text: L.t("macOS 승인을 기다리고 있어요. 시스템 설정의 로그인 항목 및 확장 프로그램에서 Zorvik을 허용해 주세요. 덮개 유지용 도우미는 관리자 승인이 필요해요.")
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Button {
        objectName: "agent.backgroundActions.openSettings"
        visible: block.approvalRequired
        text: L.t("시스템 승인 설정 열기")
        highlighted: true
        onClicked: block.openSettings()
    }
    Button {
        objectName: "agent.backgroundActions.retry"
        visible: !block.approvalRequired
        text: block.failures.length === 0 ? L.t("백그라운드 기능 승인") : L.t("등록 다시 시도")
        highlighted: true
        onClicked: block.retry()
    }

    ColumnLayout {
        objectName: "agent.backgroundActions.failures"
        visible: block.failures.length > 0
        spacing: 12
        Layout.fillWidth: true
        Label {
            objectName: "agent.backgroundActions.failureText"
            text: L.t("일부 기능을 등록하지 못했어요. 다시 시도하거나 나중에 설정하고 원격 접속 준비를 계속할 수 있어요.")
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        // A disclosure group, collapsed until opened.
        ToolButton {
            objectName: "agent.backgroundActions.detailsToggle"
            text: (block.detailsExpanded ? "▾ " : "▸ ") + L.t("오류 세부 정보")
            onClicked: block.detailsExpanded = !block.detailsExpanded
        }
        ColumnLayout {
            objectName: "agent.backgroundActions.details"
            visible: block.detailsExpanded
            spacing: 8
            Layout.fillWidth: true
            TextEdit {
                objectName: "agent.backgroundActions.detailsText"
                text: block.details
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 11
                color: palette.windowText
                Layout.fillWidth: true
            }
            Button {
                objectName: "agent.backgroundActions.copyDetails"
                text: L.t("오류 세부 정보 복사")
                onClicked: if (block.setup) block.setup.copyText(block.details)
            }
        }
        Button {
            objectName: "agent.backgroundActions.retryAgain"
            visible: block.approvalRequired
            text: L.t("등록 다시 시도")
            flat: true
            onClicked: block.retry()
        }
    }

    Button {
        objectName: "agent.firstSetup.deferBackground"
        text: L.t("나중에 설정")
        flat: true
        onClicked: block.deferSetup()
    }
    Label {
        objectName: "agent.backgroundActions.caption"
        text: L.t("나중에 설정하면 앱을 켜 두고 덮개를 연 상태로 사용해 주세요. 자동 실행과 덮개 유지는 설정에서 다시 준비할 수 있어요.")
        font.pixelSize: 11
        color: block.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
