import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The received-files folder: where files arrive, its two switches and the
// transfer progress; the settings page and the home setup card both hold it.
ColumnLayout {
    id: section
    objectName: "agent.receivedFiles"
    required property QtObject view
    readonly property var s: view.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    spacing: 9

    // A switch that shows the model's value again after each change.
    component ModelSwitch: ZorvikSwitch {
        property string preference
        property bool value: false
        checked: value
        onToggled: {
            const on = checked
            checked = Qt.binding(() => value)
            section.view.setPreference(preference, on)
        }
    }

    Label {
        objectName: "agent.receivedFiles.title"
        text: L.t("이 Mac에서 받을 폴더")
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
    Label {
        text: L.t("처음에는 다운로드 폴더에서 파일을 주고받아요. 아래에서 폴더를 바꾸거나 파일 공유를 끌 수 있어요.")
        font.pixelSize: 11
        color: section.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Button {
        objectName: "agent.receivedFiles.choose"
        text: L.t("받을 폴더 선택·변경")
        onClicked: section.view.chooseReceivedFilesFolder()
    }
    TextEdit {
        objectName: "agent.receivedFiles.folder"
        text: section.s.fileFolder || ""
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        font.pixelSize: 11
        color: section.secondary
        wrapMode: TextEdit.WrapAnywhere
        Layout.fillWidth: true
    }
    Button {
        objectName: "agent.receivedFiles.clear"
        text: L.t("받을 폴더 해제")
        palette.buttonText: "#D70015"
        onClicked: section.view.clearReceivedFilesFolder()
    }
    ModelSwitch {
        objectName: "agent.receivedFiles.allowRead"
        text: L.t("이 폴더에서 파일 가져오기 허용")
        preference: "allowFileRead"
        value: section.s.allowFileRead === true
    }
    ModelSwitch {
        objectName: "agent.receivedFiles.allowWrite"
        text: L.t("이 폴더로 파일 보내기 허용")
        preference: "allowFileWrite"
        value: section.s.allowFileWrite === true
    }
    Label {
        objectName: "agent.receivedFiles.progress"
        visible: (section.s.fileProgress || "") !== ""
        text: section.s.fileProgress || ""
        textFormat: Text.PlainText
        font.pixelSize: 11
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
