import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The setup checklist of hosting: four steps, then the one stage that needs
// the owner now. Values, actions and contents come from its owner; the view
// has no state of its own.
ColumnLayout {
    id: setup
    objectName: "agent.home.setup"
    property bool screen: false
    property bool accessibility: false
    property bool signedIn: false
    property bool control: false
    property bool unattended: false
    property bool sharing: false
    property bool busy: false
    property string routeStatus: ""
    property string notice: ""
    property bool captureVerified: false
    property bool restartRequired: false
    property bool readyToRestart: false
    property bool restartBlocked: false
    property string restartNotice: ""
    signal restart()
    signal start()
    // The stage and the steps, from the owner's rules (HomeSetupStage).
    property string stage: "permissions"
    property var steps: []
    property bool startShown: false
    property string startTitle: ""
    property Component fileAccessContent: null
    property Component permissionContent: null
    property Component loginContent: null

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property color green: "#28A745"
    spacing: 22

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
    }
    component Content: Loader { Layout.fillWidth: true }
    component StageLabel: RowLayout {
        property string symbol
        property string text
        property color tint: palette.windowText
        spacing: 6
        Image { source: "image://symbol/" + parent.symbol; sourceSize: Qt.size(16, 16) }
        Label { text: parent.text; font.pixelSize: 15; font.bold: true; color: parent.tint; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }

    // 1. Header.
    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        Label { objectName: "agent.home.setup.title"; text: L.t("내 Mac 연결 준비"); font.pixelSize: 20; font.bold: true }
        Label {
            objectName: "agent.home.setup.caption"
            text: L.t("처음 한 번, 권한·파일·자동 실행 준비를 모두 확인한 뒤 Apple 로그인으로 이어가세요.")
            font.pixelSize: 12
            color: setup.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    // 2. Steps: adaptive cells at least 140 wide.
    GridLayout {
        objectName: "agent.home.setup.steps"
        columns: Math.max(1, Math.floor((width + columnSpacing) / (140 + columnSpacing)))
        rowSpacing: 12
        columnSpacing: 8
        Layout.fillWidth: true
        Repeater {
            model: setup.steps
            delegate: RowLayout {
                required property var modelData
                objectName: "agent.home.setup.step" + modelData.number
                readonly property bool done: modelData.done
                readonly property bool current: modelData.current
                spacing: 7
                Layout.fillWidth: true
                Layout.minimumWidth: 140
                Layout.preferredWidth: 140
                Label {
                    objectName: "agent.home.setup.step" + parent.modelData.number + ".icon"
                    text: parent.done ? "✓" : String(parent.modelData.number)
                    font.pixelSize: 11
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: "white"
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    background: Rectangle {
                        radius: 9
                        color: parent.parent.done ? setup.green : parent.parent.current ? palette.windowText : setup.secondary
                    }
                }
                Label {
                    objectName: "agent.home.setup.step" + parent.modelData.number + ".title"
                    text: parent.modelData.title
                    font.pixelSize: 12
                    font.weight: parent.current ? Font.DemiBold : Font.Normal
                    color: parent.done || parent.current ? palette.windowText : setup.secondary
                    Layout.fillWidth: true
                }
            }
        }
    }

    // 3.
    Divider {}

    // 4. The stage.
    // Relaunch.
    ColumnLayout {
        objectName: "agent.home.setup.relaunch"
        visible: setup.stage === "relaunch"
        spacing: 14
        Layout.fillWidth: true
        StageLabel { symbol: "arrow.clockwise"; text: L.t("권한 설정을 마무리해요") }
        Content { active: parent.visible && setup.fileAccessContent !== null; visible: active; sourceComponent: setup.fileAccessContent }
        Button {
            objectName: "agent.setup.restart"
            text: L.t("앱 다시 열기")
            highlighted: true
            font.pixelSize: 14
            padding: 10
            enabled: !setup.restartBlocked && !setup.busy
            onClicked: setup.restart()
        }
        Label {
            objectName: "agent.setup.restartBlocked"
            visible: setup.restartBlocked
            text: L.t("연결 종료 후 다시 열기 가능")
            font.pixelSize: 11
            color: setup.secondary
        }
        Label {
            objectName: "agent.setup.restartNotice"
            visible: setup.restartNotice !== ""
            text: setup.restartNotice
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: setup.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        DisclosureGroup {
            name: "agent.setup.permissionsGroup"
            visible: setup.captureVerified
            title: L.t("권한 설정")
            contentTopPadding: 8
            Layout.fillWidth: true
            Content { active: setup.stage === "relaunch" && setup.captureVerified; sourceComponent: setup.permissionContent }
        }
        Content {
            active: setup.stage === "relaunch" && !setup.captureVerified
            visible: active
            sourceComponent: setup.permissionContent
        }
    }

    // Start.
    ColumnLayout {
        objectName: "agent.home.setup.start"
        visible: setup.stage === "start"
        spacing: 14
        Layout.fillWidth: true
        Content { active: parent.visible && setup.fileAccessContent !== null; visible: active; sourceComponent: setup.fileAccessContent }
        Divider { visible: setup.fileAccessContent !== null }
        StageLabel { symbol: "checkmark.circle.fill"; text: L.t("권한과 Apple 로그인 준비 완료"); tint: setup.green }
        Label {
            objectName: "agent.setup.routeStatus"
            visible: !setup.startShown && setup.routeStatus !== ""
            text: setup.routeStatus
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: setup.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            objectName: "agent.setup.start"
            visible: setup.startShown
            text: setup.startTitle
            highlighted: true
            enabled: !setup.busy
            onClicked: setup.start()
        }
        Label {
            objectName: "agent.setup.notice"
            visible: setup.startShown && setup.notice !== ""
            text: setup.notice
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: setup.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    // Sign-in.
    ColumnLayout {
        objectName: "agent.home.setup.signIn"
        visible: setup.stage === "signIn"
        spacing: 12
        Layout.fillWidth: true
        Content { active: parent.visible && setup.fileAccessContent !== null; visible: active; sourceComponent: setup.fileAccessContent }
        Divider { visible: setup.fileAccessContent !== null }
        Label { text: L.t("같은 Apple 계정으로 로그인하세요."); font.pixelSize: 15; font.bold: true; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Content { active: setup.stage === "signIn"; sourceComponent: setup.loginContent }
    }

    // Permissions.
    ColumnLayout {
        objectName: "agent.home.setup.permissions"
        visible: setup.stage === "permissions"
        spacing: 14
        Layout.fillWidth: true
        Content { active: setup.stage === "permissions"; sourceComponent: setup.permissionContent }
        Divider { visible: setup.fileAccessContent !== null }
        Content { active: parent.visible && setup.fileAccessContent !== null; visible: active; sourceComponent: setup.fileAccessContent }
    }
}
