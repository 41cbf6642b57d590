import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The account service's counters for an operator, and its web dashboard.
ColumnLayout {
    id: view
    objectName: "operations.view"
    required property QtObject operations
    spacing: 12

    Component.onCompleted: {
        view.operations.viewCreated()
        if (visible) view.operations.appear()
    }
    Component.onDestruction: view.operations.disappear()
    onVisibleChanged: visible ? view.operations.appear() : view.operations.disappear()

    Label {
        objectName: "operations.title"
        text: L.t("운영 대시보드")
        font.pixelSize: 15
        font.bold: true
    }
    Button {
        objectName: "operations.refresh"
        text: view.operations.refreshLabel
        enabled: view.operations.refreshEnabled
        onClicked: view.operations.refresh()
    }
    Button {
        objectName: "operations.web"
        text: view.operations.webLabel
        enabled: view.operations.webEnabled
        onClicked: view.operations.openWeb()
    }
    Repeater {
        model: view.operations.rows
        delegate: RowLayout {
            required property var modelData
            objectName: "operations.row." + modelData.id
            spacing: 8
            Layout.fillWidth: true
            Label {
                visible: modelData.kind === "warning"
                text: "⚠"
                color: "#FF9500"
            }
            Label {
                objectName: "operations.row.label"
                text: modelData.label
                textFormat: Text.PlainText
                color: modelData.kind === "warning" ? "#FF9500" : palette.windowText
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                objectName: "operations.row.value"
                visible: modelData.kind !== "warning"
                text: modelData.value
                textFormat: Text.PlainText
            }
        }
    }
    Label {
        objectName: "operations.observed"
        visible: view.operations.hasSnapshot
        text: view.operations.observed
        font.pixelSize: 11
        color: Qt.darker(palette.windowText, 0.6)
    }
    Label {
        objectName: "operations.error"
        visible: view.operations.hasError
        text: view.operations.error
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: "#FF9500"
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
