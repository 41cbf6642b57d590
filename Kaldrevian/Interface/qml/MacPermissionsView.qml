import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Screen recording and accessibility, the capture check and the relaunch:
// values and actions of its owner, no state of its own.
ColumnLayout {
    id: panel
    objectName: "agent.permissions"
    property bool screen: false
    property bool accessibility: false
    property bool compact: false
    property bool checking: false
    property bool captureVerified: false
    property string captureNotice: ""
    property bool screenNeedsRestart: false
    property bool restartBlocked: false
    property string restartNotice: ""
    signal openScreen()
    signal openAccessibility()
    signal refresh()
    signal verifyCapture()
    signal restart()

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property color green: "#28A745"
    readonly property color orange: "#FF9500"
    spacing: 16

    Label { objectName: "agent.permissions.title"; text: L.t("화면·조작 권한"); font.pixelSize: 15; font.bold: true }
    Label {
        objectName: "agent.permissions.caption"
        text: L.t("화면과 소리를 보내려면 화면 기록 권한이, 키보드와 마우스로 조작하려면 손쉬운 사용 권한이 필요해요.")
        font.pixelSize: 11
        color: panel.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    // The screen-recording row: exactly one of its four ends.
    RowLayout {
        spacing: 16
        Layout.fillWidth: true
        Label { text: L.t("화면 및 시스템 오디오 기록"); font.pixelSize: 13; font.bold: true; Layout.fillWidth: true }
        RowLayout {
            objectName: "agent.permissions.checking"
            visible: panel.checking
            BusyIndicator { running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
            Label { text: L.t("실제 캡처 확인 중…"); color: panel.secondary }
        }
        Button {
            objectName: "agent.permissions.allowScreen"
            visible: !panel.checking && !panel.screen
            text: L.t("허용하기")
            Accessible.name: L.t("화면 및 시스템 오디오 기록 허용하기")
            onClicked: panel.openScreen()
        }
        Label {
            objectName: "agent.permissions.captureVerified"
            visible: !panel.checking && panel.screen && panel.captureVerified
            text: "✓ " + L.t("캡처 확인 완료")
            font.pixelSize: 11
            color: panel.green
        }
        Button {
            objectName: "agent.permissions.verifyCapture"
            visible: !panel.checking && panel.screen && !panel.captureVerified
            text: L.t("캡처 확인")
            onClicked: panel.verifyCapture()
        }
    }
    Label {
        objectName: "agent.permissions.captureNotice"
        visible: panel.captureNotice !== ""
        text: panel.captureNotice
        textFormat: Text.PlainText
        color: panel.orange
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
    }

    // The accessibility row.
    RowLayout {
        objectName: "agent.permissions.accessibilityRow"
        enabled: !panel.checking
        spacing: 16
        Layout.fillWidth: true
        Layout.topMargin: panel.compact ? 4 : 0
        Layout.bottomMargin: panel.compact ? 4 : 0
        ColumnLayout {
            spacing: 7
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                Label { text: L.t("손쉬운 사용"); font.pixelSize: 13; font.bold: true }
                Item { visible: !panel.compact; Layout.fillWidth: true }
                Label {
                    objectName: "agent.permissions.accessibilityStatus"
                    visible: !panel.compact
                    text: panel.accessibility ? "✓ " + L.t("허용됨") : "! " + L.t("설정 필요")
                    font.pixelSize: 11
                    color: panel.accessibility ? panel.green : panel.orange
                }
            }
            Button {
                objectName: "agent.permissions.openAccessibility"
                visible: !panel.compact && !panel.accessibility
                text: L.t("손쉬운 사용") + L.t(" 설정 열기")
                onClicked: panel.openAccessibility()
            }
        }
        Label {
            objectName: "agent.permissions.accessibilityAllowed"
            visible: panel.compact && panel.accessibility
            text: "✓ " + L.t("허용됨")
            font.pixelSize: 11
            color: panel.green
        }
        Button {
            objectName: "agent.permissions.allowAccessibility"
            visible: panel.compact && !panel.accessibility
            text: L.t("허용하기")
            Accessible.name: L.t("손쉬운 사용") + L.t(" 허용하기")
            onClicked: panel.openAccessibility()
        }
    }

    // The check row.
    RowLayout {
        Button {
            objectName: "agent.permissions.refresh"
            text: panel.checking ? L.t("확인 중…") : L.t("권한·캡처 다시 확인")
            enabled: !panel.checking
            onClicked: panel.refresh()
        }
        BusyIndicator { visible: panel.checking; running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
    }

    // The relaunch group.
    ColumnLayout {
        objectName: "agent.permissions.restartGroup"
        visible: !panel.compact && panel.screenNeedsRestart && !panel.screen && !panel.checking
        Button {
            objectName: "agent.permissions.restart"
            text: L.t("앱 다시 열기")
            enabled: !panel.restartBlocked
            onClicked: panel.restart()
        }
        Label {
            objectName: "agent.permissions.restartBlocked"
            visible: panel.restartBlocked
            text: L.t("연결 또는 작업 진행 중")
            color: panel.secondary
        }
    }
    Label {
        objectName: "agent.permissions.restartNotice"
        visible: panel.restartNotice !== ""
        text: panel.restartNotice
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: panel.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
