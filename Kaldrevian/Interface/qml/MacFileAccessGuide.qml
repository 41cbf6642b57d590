import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The file-access guide for this desktop: the folder check, what to change
// for a folder that does not open, and the restart; values and actions of the
// file-access section.
Popup {
    id: guide
    objectName: "agent.macFiles.guide"
    property var results: []
    // What to change for the folders the last check could not open.
    property var advice: []
    property bool sandboxed: false
    property bool checking: false
    property bool restartBlocked: false
    property string restartNotice: ""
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
                    objectName: "agent.macFiles.guide.intro"
                    text: L.t("다른 기기에서 이 컴퓨터의 파일을 보려면 Zorvik이 바탕화면, 문서, 다운로드 폴더를 열 수 있어야 해요. 이 데스크톱에서는 폴더의 소유자와 권한이 접근을 정해요.")
                    color: guide.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: L.t("1. 기본 폴더 확인하기"); font.bold: true; font.pixelSize: 14 }
                    Label {
                        text: L.t("아래 ‘기본 폴더 접근 확인’을 누르면 XDG 사용자 폴더(user-dirs.dirs)의 바탕화면, 문서, 다운로드 폴더를 바로 열어 보고 결과를 보여 줘요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: L.t("2. 열 수 없는 폴더의 권한 바꾸기"); font.bold: true; font.pixelSize: 14 }
                    Label {
                        text: L.t("‘권한 필요’로 나온 폴더는 이 사용자가 소유하고 읽고 열 수 있어야 해요. 확인 결과 아래에 그 폴더의 경로와 바꿀 방법이 나와요. ‘폴더 없음’은 그대로 두어도 돼요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "agent.macFiles.guide.portal"
                        visible: guide.sandboxed
                        text: L.t("Zorvik이 샌드박스(Flatpak)에서 실행 중이에요. 데스크톱의 앱 권한 설정(포털)에서 이 폴더 접근을 허용해 주세요.")
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Label { text: L.t("3. 다시 확인하기"); font.bold: true; font.pixelSize: 14 }
                    Label {
                        text: L.t("권한을 바꾼 뒤 ‘기본 폴더 접근 확인’을 다시 눌러 주세요. 바꾼 권한은 바로 적용돼요.")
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
                    enabled: !guide.checking
                    onClicked: guide.check()
                }
                MacFolderAccessResults { results: guide.results; Layout.fillWidth: true }
                Repeater {
                    model: guide.advice
                    Label {
                        objectName: "agent.macFiles.advice." + index
                        text: modelData
                        textFormat: Text.PlainText
                        color: guide.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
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
