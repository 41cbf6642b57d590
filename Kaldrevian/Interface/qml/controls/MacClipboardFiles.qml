import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The file copy-paste panel: one file at a time between this desktop's
// clipboard and the connected computer.
Pane {
    id: panel
    // The adapter of makeClipboardFilesModel: `state`, the actions and `closeRequested`.
    required property var model
    readonly property var s: model.state

    width: 520
    height: 420
    padding: 20
    Component.onCompleted: model.appear()

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        Label {
            text: L.t("파일 복사·붙여넣기")
            font.bold: true
            font.pixelSize: 17
        }
        RowLayout {
            Button {
                objectName: "files.paste"
                text: L.t("붙여넣기")
                enabled: panel.s.canPaste === true
                onClicked: panel.model.paste()
            }
            Button {
                objectName: "files.refresh"
                text: L.t("파일 목록 새로고침")
                enabled: panel.s.canRefresh === true
                onClicked: panel.model.refresh()
            }
        }
        Label {
            objectName: "files.hint"
            visible: panel.s.pasteError === true
            text: L.t("사진이나 파일 하나를 복사한 뒤 다시 붙여넣어 주세요.")
            font.pixelSize: 11
            textFormat: Text.PlainText
        }
        Rectangle {
            Layout.fillWidth: true
            // The list itself is at least 135 high inside its margins.
            Layout.minimumHeight: 143
            Layout.preferredHeight: 143
            color: palette.base
            border.width: 1
            border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
            ListView {
                objectName: "files.list"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                model: panel.s.files || []
                delegate: Button {
                    required property string modelData
                    width: ListView.view.width
                    flat: true
                    // A remote name is shown as it is, never as markup.
                    contentItem: Label {
                        text: parent.modelData
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                    }
                    enabled: panel.s.canFetch === true
                    onClicked: panel.model.fetch(modelData)
                }
            }
        }
        Label {
            objectName: "files.progress"
            Layout.fillWidth: true
            text: L.t(panel.s.progress || "")
            font.pixelSize: 11
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "files.copyReceived"
                text: L.t("받은 파일 복사")
                enabled: panel.s.canCopyReceived === true
                onClicked: panel.model.copyReceived()
            }
            Button {
                objectName: "files.resume"
                text: L.t("전송 재개")
                enabled: panel.s.canResume === true
                onClicked: panel.model.resume()
            }
            Button {
                objectName: "files.cancel"
                text: L.t("전송 취소")
                enabled: panel.s.canCancel === true
                onClicked: panel.model.cancel()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "files.close"
                text: L.t("닫기")
                onClicked: panel.model.closeRequested()
            }
        }
    }
}
