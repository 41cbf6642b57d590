import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.impl

// The quick-unlock sheet of one Mac: bound to its model (a bridge object), no logic of its own.
Page {
    id: page
    property QtObject sheet
    width: 440
    height: 360

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            ToolButton {
                objectName: "quickUnlock.cancel"
                text: "취소"
                onClicked: page.sheet.cancel()
            }
            Label {
                objectName: "quickUnlock.title"
                text: "Mac 잠금 해제"
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "quickUnlock.done"
                text: "완료"
                font.bold: true
                enabled: page.sheet.canSave
                onClicked: page.sheet.save()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Label {
            objectName: "quickUnlock.macName"
            text: page.sheet.macName
            font.bold: true
            opacity: 0.7
        }
        RowLayout {
            objectName: "quickUnlock.savedLabel"
            visible: page.sheet.saved
            spacing: 6
            IconImage {
                name: "dialog-password-symbolic"
                sourceSize: Qt.size(16, 16)
                color: palette.text
            }
            Label { text: "암호 저장됨" }
        }
        TextField {
            id: field
            objectName: "quickUnlock.password"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
            placeholderText: page.sheet.placeholder
            text: page.sheet.password
            onTextEdited: page.sheet.password = text
            onAccepted: page.sheet.save()
            focus: true
        }
        Switch {
            objectName: "quickUnlock.automatic"
            text: "연결하면 자동 잠금 해제"
            checked: page.sheet.automatic
            onToggled: page.sheet.automatic = checked
        }
        Button {
            objectName: "quickUnlock.delete"
            visible: page.sheet.saved
            flat: true
            text: "저장된 암호 삭제"
            palette.buttonText: "#d70015"
            onClicked: page.sheet.deletePassword()
        }
        Label {
            objectName: "quickUnlock.message"
            visible: page.sheet.message.length > 0
            text: page.sheet.message
            color: "#e67e00"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }

    footer: Pane {
        padding: 12
        background: Rectangle { color: palette.window; opacity: 0.92 }
        Button {
            objectName: "quickUnlock.save"
            width: parent.width
            highlighted: true
            font.pixelSize: 15
            text: page.sheet.saveTitle
            enabled: page.sheet.canSave
            onClicked: page.sheet.save()
        }
    }
}
