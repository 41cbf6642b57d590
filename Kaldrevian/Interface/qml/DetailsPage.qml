import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The details page: the host's current status and this Mac's code, the
// operator's dashboard, diagnostics and support, privacy and licences.
ColumnLayout {
    id: page
    objectName: "agent.detailsPage"
    required property QtObject view
    // The diagnostics and support objects; none without a model.
    property QtObject details: null
    readonly property var s: view.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    spacing: 20

    component Row: RowLayout {
        property string name
        property string label
        property string value
        objectName: name
        Layout.fillWidth: true
        Label { text: parent.label; font.pixelSize: 13 }
        Item { Layout.fillWidth: true }
        Label {
            objectName: parent.name + ".value"
            text: parent.value
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: page.secondary
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideRight
            Layout.maximumWidth: 420
        }
    }
    component Mono: TextEdit {
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        font.family: "monospace"
        font.pixelSize: 11
        color: palette.windowText
        wrapMode: TextEdit.WrapAnywhere
        Layout.fillWidth: true
    }

    PageHeader { name: "agent.details.header"; title: L.t("정보·진단"); Layout.fillWidth: true }

    // 1. Current status.
    SettingsCard {
        objectName: "agent.details.status"
        ColumnLayout {
            width: parent.width
            spacing: 10
            Label { text: L.t("현재 상태"); font.pixelSize: 15; font.bold: true }
            Row { name: "agent.details.sharing"; label: L.t("공유"); value: page.s.statusSharing || "" }
            Row { name: "agent.details.screen"; label: L.t("화면 전송"); value: page.s.statusScreen || "" }
            Row { name: "agent.details.resolution"; label: L.t("캡처 해상도"); value: page.s.statusResolution || "" }
            Row { name: "agent.details.recent"; label: L.t("최근 상태"); value: page.s.statusRecent || "" }
            Row { name: "agent.details.route"; label: L.t("같은 계정 연결"); value: page.s.statusRoute || "" }
            DisclosureGroup {
                name: "agent.details.metrics"
                visible: page.s.metricsShown === true
                title: L.t("영상 성능")
                Layout.fillWidth: true
                Mono { objectName: "agent.details.metrics.text"; text: page.s.metricsText || "" }
            }
            DisclosureGroup {
                name: "agent.details.code"
                visible: (page.s.verificationCode || "") !== ""
                title: L.t("이 Mac의 확인 코드")
                Layout.fillWidth: true
                Mono { objectName: "agent.details.code.text"; text: page.s.verificationCode || "" }
            }
            Button {
                objectName: "agent.details.refresh"
                text: L.t("계정 상태 새로고침")
                onClicked: page.view.refreshAccountStatus()
            }
        }
    }

    // 2. Operations, for an operator.
    SettingsCard {
        objectName: "details.operations"
        visible: page.s.isOperator === true && page.details !== null
        Loader {
            width: parent.width
            active: parent.visible
            sourceComponent: OperationsView { operations: page.details.operations }
        }
    }

    // 3. Diagnostics and support.
    SettingsCard {
        objectName: "details.diagnostics"
        Loader {
            width: parent.width
            active: page.details !== null
            sourceComponent: MacDiagnosticsSupport { copyButton: page.details.copyButton; support: page.details.support }
        }
    }

    // 4. Privacy and licences.
    SettingsCard {
        objectName: "agent.details.privacy"
        DisclosureGroup {
            name: "agent.details.privacyGroup"
            title: L.t("개인정보·라이선스")
            width: parent.width
            PrivacyView { view: page.view; Layout.fillWidth: true; Layout.preferredHeight: 240 }
            ThirdPartyNoticesView { view: page.view; Layout.fillWidth: true; Layout.preferredHeight: 120 }
        }
    }
}
