import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// How to switch a remote Mac's game mode off, and a button that opens its game overlay.
ColumnLayout {
    id: root
    property bool canOpenOverlay: false
    // A function without arguments that sends Command-Escape, or null.
    property var openOverlay: null
    property bool expanded: false
    readonly property var help: SettingsRules.gameModeHelp(canOpenOverlay, typeof openOverlay === "function")
    readonly property string helpURL: SettingsRules.gameModeHelpURL()
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    Layout.fillWidth: true
    spacing: 0

    ItemDelegate {
        objectName: "help.macGameMode"
        // A delegate takes no focus of its own; this row is a control the keyboard must reach.
        focusPolicy: Qt.StrongFocus
        Layout.fillWidth: true
        text: L.t("게임만 켜면 원격제어가 끊긴다면?")
        font.pixelSize: 13
        leftPadding: 22
        Accessible.name: text
        Accessible.role: Accessible.Button
        onClicked: root.expanded = !root.expanded
        contentItem: Label {
            text: parent.text
            font: parent.font
            renderType: Text.NativeRendering
            verticalAlignment: Text.AlignVCenter
        }
        Label {
            x: 4
            anchors.verticalCenter: parent.verticalCenter
            text: root.expanded ? "▾" : "▸"
            font.pixelSize: 12
            color: root.secondary
        }
    }
    ColumnLayout {
        objectName: "help.macGameMode.content"
        visible: root.expanded
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        Layout.leftMargin: 22
        spacing: 12

        component Line: Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 12
        }
        Line { text: L.t("Mac의 게임 모드는 게임에 CPU·GPU 자원을 우선 배분하고 백그라운드 작업을 줄여요. 이때 원격 화면 전송이 지연되거나 연결이 끊길 수 있어요.") }
        Line { text: L.t("Mac 게임 모드 끄기"); font.weight: Font.DemiBold }
        Line { text: L.t("1. 원격으로 사용하는 Mac에서 게임을 전체 화면으로 실행하세요.") }
        Line { text: L.t("2. macOS 26 이상에서는 ⌘Esc로 게임 오버레이를 열고, 설정 → 게임 모드에서 끄세요. macOS 14·15에서는 메뉴 막대의 게임 아이콘 → 게임 모드 끄기를 선택하세요.") }
        Line { text: L.t("3. 게임을 종료하고 다시 실행해도 해당 게임의 끄기 설정은 유지돼요. 다른 게임은 각각 설정해 주세요.") }
        Line { text: L.t("조르빅은 Mac의 게임 모드를 자동으로 끄지 않아요."); color: root.secondary }
        Line { text: L.t("꺼도 계속 끊기면 게임 이름과 발생 시각을 함께 알려주세요. 다른 원인이 있을 수 있어요."); color: root.secondary }
        Label {
            objectName: "help.macGameMode.link"
            visible: root.helpURL.length > 0
            text: "<a href=\"#\">" + L.t("Apple의 게임 모드 안내") + "</a>"
            textFormat: Text.StyledText
            font.pixelSize: 12
            linkColor: palette.highlight
            Accessible.role: Accessible.Link
            Accessible.name: L.t("Apple의 게임 모드 안내")
            // The address is the property list's, never the text's.
            onLinkActivated: SettingsRules.openGameModeHelp()
            MouseArea { anchors.fill: parent; acceptedButtons: Qt.NoButton; cursorShape: Qt.PointingHandCursor }
        }
        Button {
            objectName: "help.macGameMode.openOverlay"
            text: L.t("Mac 게임 오버레이 열기 · ⌘Esc")
            icon.source: "image://symbol/input-gaming-symbolic"
            enabled: root.help.available
            Accessible.description: L.t("연결한 Mac으로 Command와 Esc를 보내요. 게임 모드는 오버레이에서 직접 꺼 주세요.")
            onClicked: if (root.canOpenOverlay && typeof root.openOverlay === "function") root.openOverlay()
        }
        Label {
            objectName: "help.macGameMode.note"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: root.secondary
            text: root.help.note
        }
    }
}
