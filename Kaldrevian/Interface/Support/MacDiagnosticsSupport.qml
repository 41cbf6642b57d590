import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Copying the last connection log, sharing diagnostics, and the problem report dialog.
ColumnLayout {
    id: block
    objectName: "diagnostics.support"
    required property QtObject copyButton
    required property QtObject support
    spacing: 12

    CopyConnectionLogButton { model: block.copyButton }
    ZorvikSwitch {
        objectName: "diagnostics.sharing"
        text: L.t("품질 개선 진단 공유")
        checked: block.support.sharing
        onToggled: block.support.sharing = checked
    }
    Button {
        objectName: "diagnostics.report"
        text: L.t("문제 신고")
        onClicked: block.support.openReport()
    }

    // The model says when the dialog shows; every dismissal goes back through it.
    Connections {
        target: block.support
        function onReportChanged() {
            if (block.support.showingReport) sheet.open()
            else sheet.close()
        }
    }
    Dialog {
        id: sheet
        objectName: "support.sheet"
        modal: true
        parent: Overlay.overlay
        width: Math.max(480, Math.min(560, parent ? parent.width - 40 : 480))
        height: Math.max(550, Math.min(620, parent ? parent.height - 40 : 550))
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        closePolicy: Popup.CloseOnEscape
        onClosed: block.support.closeReport()
        header: RowLayout {
            spacing: 8
            Label {
                objectName: "support.sheet.title"
                text: L.t("문제 신고")
                font.pixelSize: 17
                font.bold: true
                Layout.leftMargin: 20
                Layout.topMargin: 14
                Layout.fillWidth: true
            }
            Button {
                objectName: "support.sheet.close"
                text: L.t("닫기")
                Layout.rightMargin: 14
                Layout.topMargin: 10
                onClicked: block.support.closeReport()
            }
        }
        contentItem: ScrollView {
            clip: true
            contentWidth: availableWidth
            // A new form for each opening.
            Loader {
                width: parent ? parent.width : 0
                active: block.support.showingReport
                sourceComponent: SupportReportView {
                    form: block.support.report
                }
            }
        }
    }
}
