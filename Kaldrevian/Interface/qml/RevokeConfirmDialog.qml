import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Asked before every approved device and grant is dropped.
Dialog {
    id: dialog
    objectName: "agent.revokeConfirm"
    required property QtObject app
    modal: true
    closePolicy: Popup.NoAutoClose
    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    padding: 24
    visible: app.confirmingRevoke

    contentItem: ColumnLayout {
        spacing: 18
        Label {
            objectName: "agent.revokeConfirm.question"
            text: L.t("승인한 기기를 모두 해제할까요?")
            font.pixelSize: 15
            font.bold: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "agent.revokeConfirm.cancel"
                text: L.t("취소")
                onClicked: dialog.app.answerRevoke(false)
            }
            Button {
                objectName: "agent.revokeConfirm.revoke"
                text: L.t("모두 해제")
                highlighted: true
                onClicked: dialog.app.answerRevoke(true)
            }
        }
    }
}
