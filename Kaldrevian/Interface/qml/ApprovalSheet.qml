import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// A viewer not yet trusted asks to connect by code. Only the model's answer
// closes the sheet: no button, Escape or outside click dismisses it.
Dialog {
    id: sheet
    objectName: "assistance.approval"
    required property QtObject approval
    modal: true
    closePolicy: Popup.NoAutoClose
    width: 450
    padding: 28
    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    visible: approval.presented
    // Qt closes a popup on its own in some paths; the model's state opens it again.
    onClosed: if (approval.presented) open()

    contentItem: ColumnLayout {
        spacing: 18

        RowLayout {
            spacing: 8
            Image {
                source: "qrc:/Zorvik/Interface/resources/person-question.svg"
                sourceSize: Qt.size(24, 24)
                Layout.alignment: Qt.AlignTop
            }
            Label {
                objectName: "assistance.approval.title"
                text: L.t("이 Mac 연결 요청")
                font.pixelSize: 22
                font.bold: true
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Label {
                objectName: "assistance.approval.name"
                text: sheet.approval.name
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.bold: true
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "assistance.approval.nameCaption"
                text: L.t("상대 기기가 보낸 이름이에요. 기기 확인 번호가 상대 화면과 같은지 확인하세요.")
                font.pixelSize: 12
                color: Qt.darker(palette.windowText, 0.6)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Label {
            objectName: "assistance.approval.explanation"
            text: L.t("승인하면 상대가 이 Mac의 화면을 보고 소리를 들으며, 마우스와 키보드를 조작할 수 있어요.")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        // The disclosure section starts open: the number is what tells the viewer apart.
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            property bool expanded: true
            id: disclosure
            ToolButton {
                objectName: "assistance.approval.codeDisclosure"
                text: (disclosure.expanded ? "▾ " : "▸ ") + L.t("기기 확인 번호")
                onClicked: disclosure.expanded = !disclosure.expanded
            }
            TextEdit {
                objectName: "assistance.approval.code"
                // Read-only, so the accessibility bus shows it as text a reader speaks.
                Accessible.role: Accessible.StaticText
                Accessible.name: L.t("기기 확인 번호") + " " + text
                Accessible.description: text
                visible: disclosure.expanded
                text: sheet.approval.confirmationCode
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                persistentSelection: true
                font.family: "monospace"
                font.pixelSize: 15
                color: palette.windowText
                Layout.leftMargin: 12
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "assistance.reject"
                text: L.t("거절")
                onClicked: sheet.approval.reject()
            }
            Button {
                objectName: "assistance.approveOnce"
                text: L.t("이번만 허용")
                onClicked: sheet.approval.approveOnce()
            }
            Button {
                objectName: "assistance.register"
                text: L.t("내 컴퓨터로 등록")
                highlighted: true
                onClicked: sheet.approval.registerDevice()
            }
        }
    }
}
