import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The information and diagnostics page: for an operator the dashboard's
// group box, then the diagnostics and support group box.
Rectangle {
    id: page
    objectName: "details.page"
    required property QtObject details
    color: palette.window

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            width: Math.min(640, page.width - 72)
            x: Math.round((page.width - width) / 2)
            spacing: 16
            Item { implicitHeight: 12 }
            Label {
                objectName: "details.title"
                text: L.t("정보·진단")
                font.pixelSize: 20
                font.bold: true
            }
            GroupBox {
                objectName: "details.operations"
                visible: page.details.isOperator
                Layout.fillWidth: true
                padding: 8
                Loader {
                    width: parent.width
                    active: page.details.isOperator
                    sourceComponent: OperationsView { operations: page.details.operations }
                }
            }
            GroupBox {
                objectName: "details.diagnostics"
                Layout.fillWidth: true
                padding: 8
                MacDiagnosticsSupport {
                    width: parent.width
                    copyButton: page.details.copyButton
                    support: page.details.support
                }
            }
            Item { implicitHeight: 12 }
        }
    }
}
