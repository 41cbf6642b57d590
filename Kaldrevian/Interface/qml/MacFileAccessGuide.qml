import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The Full Disk Access guide: values and actions of the file-access section.
Popup {
    id: guide
    objectName: "agent.macFiles.guide"
    property string appFolderUrl: ""
    property string appIcon: ""
    property var results: []
    property bool checking: false
    property bool preparingPrivacy: false
    property bool restartBlocked: false
    property string restartNotice: ""
    signal openPrivacy()
    signal revealApp()
    signal check()
    signal restart()

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    modal: true
    focus: true
    // Only its close button (and the cancel key) closes it.
    closePolicy: Popup.NoAutoClose
    width: 480
    padding: 24
    anchors.centerIn: Overlay.overlay

    contentItem: ColumnLayout {
        spacing: 20
        Label {
            objectName: "agent.macFiles.guide.title"
            text: "▣ " + L.t("Mac 파일 접근")
            font.pixelSize: 20
            font.bold: true
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(500, steps.implicitHeight)
            ScrollBar.vertical.policy: steps.implicitHeight > 500 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            contentWidth: availableWidth
            ColumnLayout {
                id: steps
                width: scroll.availableWidth
                spacing: 20
                Label {
                    text: L.t("이 Mac의 파일을 다른 기기에서 보려면 아래 순서대로 권한을 허용해 주세요.")
                    color: guide.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: L.t("1. 전체 디스크 접근 설정 열기"); font.bold: true; font.pixelSize: 14 }
                    Label {
                        text: L.t("아래 버튼을 누르면 시스템 설정의 ‘전체 디스크 접근’으로 이동해요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "agent.macFiles.openPrivacy"
                        text: guide.preparingPrivacy ? L.t("설정 준비 중…") : L.t("전체 디스크 접근 설정 열기")
                        enabled: !guide.preparingPrivacy && !guide.checking
                        onClicked: guide.openPrivacy()
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: L.t("2. 목록에 조르빅 앱 드래그해서 넣기"); font.bold: true; font.pixelSize: 14 }
                    Label {
                        text: L.t("아래 앱 아이콘을 시스템 설정의 전체 디스크 접근 목록으로 드래그해 주세요. 이미 Zorvik이 있으면 3번으로 넘어가세요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    // The application tile: dragging it offers the executable's folder as a file URL.
                    Rectangle {
                        id: tile
                        objectName: "agent.macFiles.appTile"
                        Layout.fillWidth: true
                        implicitHeight: tileRow.implicitHeight + 24
                        radius: 12
                        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
                        Accessible.name: L.t("조르빅 앱. 전체 디스크 접근 목록으로 드래그하여 추가")
                        Drag.active: dragArea.drag.active
                        Drag.dragType: Drag.Automatic
                        Drag.supportedActions: Qt.CopyAction
                        Drag.mimeData: { "text/uri-list": guide.appFolderUrl + "\r\n" }
                        MouseArea {
                            id: dragArea
                            anchors.fill: parent
                            drag.target: dragProxy
                        }
                        Item { id: dragProxy }
                        RowLayout {
                            id: tileRow
                            x: 12
                            y: 12
                            width: tile.width - 24
                            spacing: 12
                            Image {
                                objectName: "agent.macFiles.appIcon"
                                source: guide.appIcon
                                sourceSize: Qt.size(80, 80)
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 40
                            }
                            ColumnLayout {
                                spacing: 3
                                Label { text: L.t("조르빅 · Zorvik"); font.bold: true; font.pixelSize: 14 }
                                Label { text: L.t("목록으로 드래그해서 추가"); font.pixelSize: 11; color: guide.secondary }
                            }
                            Item { Layout.fillWidth: true }
                            Button {
                                objectName: "agent.macFiles.revealApp"
                                text: L.t("Finder에서 보기")
                                onClicked: guide.revealApp()
                            }
                        }
                    }
                    Label {
                        text: L.t("또는 ‘Finder에서 보기’를 누른 뒤 선택된 Zorvik 앱을 목록으로 드래그해도 돼요.")
                        font.pixelSize: 11
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: L.t("3. 조르빅의 권한 켜기"); font.bold: true; font.pixelSize: 14 }
                    Label {
                        text: L.t("전체 디스크 접근 목록에서 Zorvik 옆 스위치를 켜 주세요. Mac이 인증을 요청하면 시스템 인증창에서 진행해 주세요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        text: L.t("앱을 종료하고 다시 열라는 안내가 나오면 권한을 켠 뒤 안내에 따라 다시 열어 주세요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
                }
                Button {
                    objectName: "agent.macFiles.check"
                    text: guide.checking ? L.t("확인 중…") : L.t("기본 폴더 접근 확인")
                    enabled: !guide.checking && !guide.preparingPrivacy
                    onClicked: guide.check()
                }
                MacFolderAccessResults { results: guide.results; Layout.fillWidth: true }
                Button {
                    objectName: "agent.macFiles.restart"
                    text: L.t("앱 다시 열기")
                    enabled: !guide.restartBlocked
                    onClicked: guide.restart()
                }
                Label {
                    objectName: "agent.macFiles.restartBlocked"
                    visible: guide.restartBlocked
                    text: L.t("연결 또는 작업 진행 중")
                    color: guide.secondary
                }
                Label {
                    objectName: "agent.macFiles.restartNotice"
                    visible: guide.restartNotice !== ""
                    text: guide.restartNotice
                    color: guide.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "agent.macFiles.close"
                text: L.t("닫기")
                onClicked: guide.close()
            }
        }
        Shortcut {
            sequences: [StandardKey.Cancel]
            enabled: guide.opened
            onActivated: guide.close()
        }
    }
}
