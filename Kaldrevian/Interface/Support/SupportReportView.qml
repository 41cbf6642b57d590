import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The problem report form. Every field writes through its model, which keeps
// at most 1000 characters and freezes the report once it is built.
ColumnLayout {
    id: reportView
    objectName: "support.form"
    required property QtObject form
    spacing: 10

    // 1.
    Label {
        objectName: "support.form.problemHeader"
        text: L.t("어떤 문제가 있었나요?")
        font.pixelSize: 14
        font.bold: true
        // Drawn as the desktop draws text: crisp at this small size.
        renderType: Text.NativeRendering
        Layout.topMargin: 4
    }
    RowLayout {
        enabled: reportView.form.editable
        spacing: 8
        Layout.fillWidth: true
        Label { text: L.t("문제 종류") }
        ComboBox {
            objectName: "support.form.category"
            model: reportView.form.categories
            textRole: "title"
            currentIndex: reportView.form.categoryIndex
            onActivated: index => reportView.form.categoryIndex = index
            Layout.fillWidth: true
        }
    }
    ScrollView {
        enabled: reportView.form.editable
        Layout.fillWidth: true
        Layout.minimumHeight: 120
        Layout.preferredHeight: 140
        TextArea {
            id: editor
            objectName: "support.form.message"
            Accessible.name: L.t("문제 설명")
            text: reportView.form.message
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            background: Rectangle {
                color: palette.base
                border.color: editor.activeFocus ? palette.highlight : palette.mid
                radius: 4
            }
            // The model may cut it; the binding then shows what it kept, with the cursor at its end.
            onTextChanged: {
                if (text === reportView.form.message) return
                const typed = text
                reportView.form.message = typed
                if (typed !== reportView.form.message) cursorPosition = length
            }
        }
    }

    // 2.
    Label {
        objectName: "support.form.attachHeader"
        text: L.t("첨부할 진단")
        font.pixelSize: 14
        font.bold: true
        // Drawn as the desktop draws text: crisp at this small size.
        renderType: Text.NativeRendering
        Layout.topMargin: 8
    }
    ZorvikSwitch {
        objectName: "support.form.attach"
        text: L.t("최근 동작의 기술 진단 첨부")
        checked: reportView.form.includeDiagnostics
        enabled: reportView.form.editable
        onToggled: reportView.form.includeDiagnostics = checked
    }
    ColumnLayout {
        objectName: "support.form.preview"
        visible: reportView.form.includeDiagnostics
        spacing: 2
        Layout.fillWidth: true
        property bool expanded: false
        ToolButton {
            id: disclosure
            objectName: "support.form.previewToggle"
            text: (parent.expanded ? "▾ " : "▸ ") + reportView.form.previewLabel
            onClicked: parent.expanded = !parent.expanded
        }
        Repeater {
            model: parent.expanded ? reportView.form.previewLines : []
            delegate: TextEdit {
                required property string modelData
                text: modelData
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                font.pixelSize: 11
                color: palette.windowText
                wrapMode: TextEdit.Wrap
                Layout.fillWidth: true
                Layout.leftMargin: 18
            }
        }
    }

    // 3.
    Button {
        objectName: "support.form.send"
        text: reportView.form.sendLabel
        enabled: reportView.form.canSend
        onClicked: reportView.form.send()
        Layout.topMargin: 8
    }
    Label {
        objectName: "support.form.signInNote"
        visible: !reportView.form.signedIn
        text: L.t("신고를 보내려면 로그인해 주세요.")
        font.pixelSize: 11
        color: Qt.darker(palette.windowText, 0.6)
    }
    TextEdit {
        objectName: "support.form.result"
        visible: reportView.form.hasResult
        text: reportView.form.result
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        color: palette.windowText
        wrapMode: TextEdit.Wrap
        Layout.fillWidth: true
    }
}
