import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The file-access step's lower block: what to do next, from the folder check.
ColumnLayout {
    id: block
    objectName: "agent.firstSetup.fileActions"
    // [{name, access, label}] of the folder check.
    property var results: []
    // What to change for the folders that did not open (folderAccessAdvice).
    property var advice: []
    property bool checking: false
    property bool restartBlocked: false
    property string restartNotice: ""
    // "checking", "denied", "allow", "chooseFolder" or "unknown" (FileActionsRule).
    property string rule: "allow"
    signal openSettings()
    signal recheck()
    signal restart()
    signal chooseFolder()

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    spacing: 12

    RowLayout {
        objectName: "agent.firstSetup.files.checking"
        visible: block.rule === "checking"
        BusyIndicator { running: visible; Layout.preferredWidth: 20; Layout.preferredHeight: 20 }
        Label { text: L.t("파일 접근 확인 중…") }
    }
    Label {
        objectName: "agent.firstSetup.files.deniedText"
        visible: block.rule === "denied"
        text: L.t("아직 열 수 없는 폴더가 있어요. 아래 안내대로 폴더의 권한을 바꾼 뒤 ‘다시 확인’을 눌러 주세요. 설정과 진행 단계는 유지돼요.")
        color: block.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Button {
        objectName: "agent.firstSetup.files.restart"
        visible: block.rule === "denied"
        text: L.t("권한 적용하고 다시 열기")
        highlighted: true
        enabled: !block.restartBlocked
        onClicked: block.restart()
    }
    RowLayout {
        visible: block.rule === "denied"
        enabled: !block.restartBlocked
        Button { objectName: "agent.firstSetup.files.recheckDenied"; text: L.t("다시 확인"); onClicked: block.recheck() }
    }
    Label {
        objectName: "agent.firstSetup.files.chooseText"
        visible: block.rule === "chooseFolder"
        text: L.t("기본 폴더 접근은 확인됐지만 파일 수신 준비를 마치지 못했어요. 받을 폴더를 선택하거나 다시 확인해 주세요.")
        color: block.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        visible: block.rule === "chooseFolder"
        enabled: !block.restartBlocked
        Button {
            objectName: "agent.firstSetup.files.chooseFolder"
            text: L.t("받을 폴더 선택")
            highlighted: true
            onClicked: block.chooseFolder()
        }
        Button { objectName: "agent.firstSetup.files.recheckChosen"; text: L.t("다시 확인"); onClicked: block.recheck() }
    }
    Label {
        objectName: "agent.firstSetup.files.unknownText"
        visible: block.rule === "unknown"
        text: L.t("폴더 상태를 확인하지 못했어요. 아래 확인 결과를 보고 다시 시도해 주세요.")
        color: block.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Button {
        objectName: "agent.firstSetup.files.recheckUnknown"
        visible: block.rule === "unknown"
        text: L.t("다시 확인")
        enabled: !block.restartBlocked
        onClicked: block.recheck()
    }
    Button {
        objectName: "agent.firstSetup.files.allow"
        visible: block.rule === "allow" || block.rule === "unknown"
        text: L.t("파일 접근 허용")
        highlighted: true
        enabled: !block.restartBlocked
        onClicked: block.openSettings()
    }
    MacFolderAccessResults { results: block.results; Layout.fillWidth: true }
    // Which folder did not open, and what to change on this desktop.
    Repeater {
        model: block.checking ? [] : block.advice
        Label {
            objectName: "agent.firstSetup.files.advice." + index
            text: modelData
            textFormat: Text.PlainText
            color: block.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Label {
        objectName: "agent.firstSetup.files.restartNotice"
        visible: block.restartNotice !== ""
        text: block.restartNotice
        font.pixelSize: 11
        color: block.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
