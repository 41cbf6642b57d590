import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Zorvik.Interface

// The update framework's own dialog: found, downloading, up to date, failed.
Window {
    id: window
    objectName: "update.dialog"
    required property QtObject dialog
    title: L.t("Zorvik 업데이트")
    width: 420
    height: column.implicitHeight + 48
    minimumWidth: 420
    maximumWidth: 420
    color: "#f5f5f7"
    flags: Qt.Dialog
    visible: dialog.visible
    onClosing: dialog.later()

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14
        RowLayout {
            spacing: 14
            Image {
                source: "qrc:/Zorvik/Interface/resources/zorvik.svg"
                sourceSize.width: 48
                sourceSize.height: 48
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Label {
                    objectName: "update.dialog.title"
                    text: L.t("Zorvik 업데이트")
                    font.pixelSize: 15
                    font.bold: true
                }
                Label {
                    objectName: "update.dialog.message"
                    text: window.dialog.message
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "update.dialog.detail"
                    visible: text.length > 0
                    text: window.dialog.detail
                    wrapMode: Text.Wrap
                    color: "#6e6e73"
                    Layout.fillWidth: true
                }
            }
        }
        ProgressBar {
            objectName: "update.dialog.progress"
            visible: window.dialog.mode === "downloading"
            indeterminate: true
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            visible: window.dialog.mode !== "downloading"
            Button {
                objectName: "update.dialog.later"
                visible: window.dialog.mode === "found" && window.dialog.installable
                text: L.t("나중에")
                onClicked: window.dialog.later()
            }
            Button {
                objectName: "update.dialog.install"
                visible: window.dialog.mode === "found" && window.dialog.installable
                text: L.t("설치")
                highlighted: true
                onClicked: window.dialog.install()
            }
            Button {
                objectName: "update.dialog.ok"
                visible: !(window.dialog.mode === "found" && window.dialog.installable)
                text: L.t("확인")
                highlighted: true
                onClicked: window.dialog.later()
            }
        }
    }
}
