import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The session bar over the picture and, while this computer has the
// keyboard, the row that takes it back. It holds no state: every button
// only emits its signal, and the owner passes new values.
ColumnLayout {
    id: bar
    objectName: "mac.remote.sessionActions"
    property bool fullScreen: false
    property bool transitioning: false
    property bool usingLocalComputer: false
    property bool sourceAvailable: false
    property string sourceHelp: ""
    // The settings menu's items: [{id, title, enabled}], in order.
    property var settingsItems: []
    signal toggleSource()
    signal returnLocal()
    signal toggleFullScreen()
    signal resume()
    signal end()
    signal settingsItem(int id)
    spacing: 8

    NeutralGlass {
        objectName: "mac.remote.sessionBar"
        Layout.alignment: Qt.AlignHCenter
        radius: 14
        padding: 10
        contentItem: RowLayout {
            spacing: 10
            // The tool tip stays with the button also while it is disabled (a disabled button gets no hover).
            Item {
                implicitWidth: sourceButton.implicitWidth
                implicitHeight: sourceButton.implicitHeight
                HoverHandler { id: sourceHover }
                Button {
                    id: sourceButton
                    objectName: "mac.remote.inputSource"
                    anchors.fill: parent
                    text: L.t("한/영")
                    enabled: bar.sourceAvailable
                    readonly property string toolTipText: ToolTip.text
                    ToolTip.text: bar.sourceHelp
                    ToolTip.visible: sourceHover.hovered && bar.sourceHelp !== ""
                    onClicked: bar.toggleSource()
                }
            }
            Button {
                objectName: "mac.remote.returnLocal"
                text: L.t("내 컴퓨터로")
                enabled: !bar.transitioning
                onClicked: bar.returnLocal()
            }
            Button {
                objectName: "mac.remote.fullScreen"
                text: bar.fullScreen ? L.t("전체화면 나가기") : L.t("전체화면")
                enabled: !bar.transitioning
                onClicked: bar.toggleFullScreen()
            }
            Button {
                id: settingsButton
                objectName: "mac.remote.settings"
                text: L.t("설정")
                onClicked: settingsMenu.open()
                Menu {
                    id: settingsMenu
                    objectName: "mac.remote.settingsMenu"
                    y: settingsButton.height
                    Instantiator {
                        model: bar.settingsItems
                        delegate: MenuItem {
                            required property var modelData
                            objectName: "mac.remote.menu." + modelData.id
                            text: modelData.title
                            enabled: modelData.enabled
                            onTriggered: bar.settingsItem(modelData.id)
                        }
                        onObjectAdded: (index, object) => settingsMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => settingsMenu.removeItem(object)
                    }
                }
            }
            Button {
                objectName: "mac.remote.end"
                text: L.t("연결 종료")
                palette.buttonText: "#d70015"
                onClicked: bar.end()
            }
        }
    }

    Rectangle {
        objectName: "mac.remote.resumeRow"
        visible: bar.usingLocalComputer
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: resumeRow.implicitWidth + 20
        implicitHeight: resumeRow.implicitHeight + 20
        radius: height / 2
        color: Qt.rgba(palette.window.r, palette.window.g, palette.window.b, 0.9)
        RowLayout {
            id: resumeRow
            anchors.centerIn: parent
            Label {
                objectName: "mac.remote.resumeText"
                text: L.t("연결은 유지 중이에요.")
                renderType: Text.NativeRendering
            }
            Button {
                objectName: "mac.remote.resume"
                text: L.t("다시 조작하기")
                onClicked: bar.resume()
            }
        }
    }
}
