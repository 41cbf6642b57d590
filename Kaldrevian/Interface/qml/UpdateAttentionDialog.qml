import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Zorvik.Interface

// The updater's alert: a notice that needs the user's attention.
Window {
    id: window
    objectName: "update.attention"
    required property string message
    title: L.t("Zorvik 업데이트")
    width: 400
    height: column.implicitHeight + 48
    minimumWidth: 400
    maximumWidth: 400
    color: "#f5f5f7"
    flags: Qt.Dialog

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14
        RowLayout {
            spacing: 14
            Label {
                text: "⚠"
                font.pixelSize: 30
                color: "#ff9f0a"
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    objectName: "update.attention.title"
                    text: L.t("Zorvik 업데이트")
                    font.pixelSize: 15
                    font.bold: true
                }
                Label {
                    objectName: "update.attention.message"
                    text: window.message
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
        Button {
            objectName: "update.attention.ok"
            Layout.alignment: Qt.AlignRight
            text: L.t("확인")
            highlighted: true
            onClicked: window.close()
        }
    }
}
