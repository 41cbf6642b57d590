import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The monitor picker: the host's displays by name (shown as they are, never
// looked up), the one on screen checked. It only reports a tap; the owner
// decides whether to select and whether the sheet closes.
Dialog {
    id: sheet
    objectName: "mac.remote.monitorSelection"
    // [{id, name, selected}] in the host's order.
    property var displays: []
    property bool available: false
    signal tapped(int id)
    modal: true
    width: 380
    height: 300
    padding: 20
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape

    contentItem: ColumnLayout {
        spacing: 16
        Label {
            objectName: "mac.remote.monitorSelection.title"
            text: L.t("모니터 선택")
            font.pixelSize: 20
            font.bold: true
            renderType: Text.NativeRendering
        }
        Label {
            objectName: "mac.remote.monitorSelection.empty"
            visible: sheet.displays.length === 0
            text: L.t("사용할 수 있는 모니터가 없어요.")
            opacity: 0.6
        }
        ScrollView {
            visible: sheet.displays.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            ColumnLayout {
                width: sheet.availableWidth
                spacing: 8
                Repeater {
                    model: sheet.displays
                    delegate: Button {
                        required property var modelData
                        objectName: "mac.remote.monitor." + modelData.id
                        Layout.fillWidth: true
                        enabled: sheet.available
                        padding: 8
                        onClicked: sheet.tapped(modelData.id)
                        contentItem: RowLayout {
                            Image {
                                source: "image://symbol/video-display"
                                sourceSize: Qt.size(16, 16)
                                Accessible.ignored: true
                            }
                            Label {
                                text: modelData.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Label {
                                objectName: "mac.remote.monitor.check." + modelData.id
                                visible: modelData.selected
                                text: "✓"
                                readonly property string accessibleName: L.t("현재 모니터")
                                Accessible.role: Accessible.Graphic
                                Accessible.name: accessibleName
                            }
                        }
                    }
                }
            }
        }
        Label {
            objectName: "mac.remote.monitorSelection.unavailable"
            visible: !sheet.available
            text: L.t("화면 연결을 확인하고 있어요.")
            opacity: 0.6
        }
        RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: "mac.remote.monitorSelection.close"
                text: L.t("닫기")
                onClicked: sheet.close()
            }
        }
    }
}
