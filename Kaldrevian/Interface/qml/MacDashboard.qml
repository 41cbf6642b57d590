import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The host status card: what this Mac does as a host, its sharing button,
// the permission warning, the device and network rows and the footer.
ColumnLayout {
    id: card
    required property QtObject view
    readonly property var s: view.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    spacing: 20

    component Symbol: Image {
        property string name
        property int edge: 16
        source: "image://symbol/" + name
        sourceSize: Qt.size(edge, edge)
        Layout.preferredWidth: edge
        Layout.preferredHeight: edge
    }

    component ConnectionRow: RowLayout {
        id: row
        property string name
        property string symbol
        property string label
        property string value
        property string detail
        property string button
        signal pressed()
        spacing: 15
        Layout.fillWidth: true
        Layout.margins: 17
        Rectangle {
            Layout.preferredWidth: 38
            Layout.preferredHeight: 38
            radius: 11
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
            Symbol { anchors.centerIn: parent; name: row.symbol; edge: 19 }
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Label {
                objectName: row.name + ".label"
                text: row.label
                font.pixelSize: row.value !== "" ? 11 : 13
                font.bold: row.value === ""
                color: row.value !== "" ? card.secondary : palette.windowText
            }
            Label {
                objectName: row.name + ".value"
                visible: row.value !== ""
                text: row.value
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.bold: true
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            Label {
                objectName: row.name + ".detail"
                visible: row.detail !== ""
                text: row.detail
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: card.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Button {
            objectName: row.name + ".button"
            visible: row.button !== ""
            text: row.button
            font.pixelSize: 11
            onClicked: row.pressed()
        }
    }

    // 1. The status box.
    Pane {
        objectName: "agent.dashboard.status"
        Layout.fillWidth: true
        padding: 12
        background: Rectangle {
            radius: 10
            color: palette.base
            border.width: 1
            border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
        }
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                objectName: "agent.dashboard.statusLabel"
                visible: card.s.statusLabelShown === true
                spacing: 6
                Symbol { objectName: "agent.dashboard.statusSymbol"; name: card.s.statusSymbol || "display" }
                Label {
                    objectName: "agent.dashboard.statusLabel.text"
                    text: card.s.statusLabel || ""
                    font.pixelSize: 12
                    color: card.secondary
                }
            }
            Label {
                objectName: "agent.dashboard.headline"
                text: card.s.headline || ""
                font.pixelSize: 22
                font.bold: true
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                objectName: "agent.dashboard.filesOnly"
                visible: card.s.sharingControl === "filesOnlyLabel"
                spacing: 6
                Symbol { name: "checkmark.circle" }
                Label { text: L.t("화면·소리 전송 안 함"); font.pixelSize: 12 }
            }
            Button {
                objectName: "agent.sharing.toggle"
                visible: card.s.sharingControl === "button"
                enabled: card.s.sharingButtonEnabled === true
                text: card.s.sharingButtonTitle || ""
                icon.source: "image://symbol/" + (card.s.sharing ? "stop.fill" : "play.fill")
                highlighted: true
                font.pixelSize: 15
                padding: 12
                onClicked: card.view.toggleSharing()
            }
        }
    }

    // 2. The permission warning on the neutral glass.
    NeutralGlass {
        objectName: "agent.dashboard.permissionWarning"
        visible: card.s.permissionWarning === true
        radius: 12
        interactive: false
        clear: false
        Layout.fillWidth: true
        contentItem: RowLayout {
            spacing: 11
            Symbol { name: "exclamationmark.triangle.fill" }
            Label { text: L.t("화면 기록 권한이 필요합니다."); font.pixelSize: 13 }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "agent.dashboard.openSettings"
                text: L.t("설정 열기")
                flat: true
                onClicked: card.view.select("settings")
            }
        }
    }

    // 3. The device and network rows.
    ColumnLayout {
        spacing: 0
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        ConnectionRow {
            name: "agent.dashboard.device"
            symbol: "iphone.gen3"
            label: card.s.deviceLabel || ""
            value: card.s.deviceValue || ""
            detail: card.s.deviceDetail || ""
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 62
            Layout.preferredHeight: 1
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.12)
        }
        ConnectionRow {
            name: "agent.dashboard.network"
            symbol: "network"
            label: L.t("인터넷 연결")
            value: card.s.networkStatus || ""
            button: card.s.networkButton || ""
            onPressed: card.s.signedIn ? card.view.refreshAccountStatus() : card.view.select("account")
        }
    }

    // 4. The footer.
    RowLayout {
        objectName: "agent.dashboard.footer"
        spacing: 16
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        RowLayout {
            spacing: 4
            Symbol { name: "lock.shield"; edge: 12 }
            Label { objectName: "agent.dashboard.unattended"; text: card.s.unattendedText || ""; font.pixelSize: 11; color: card.secondary }
        }
        RowLayout {
            spacing: 4
            Symbol { name: "cursorarrow"; edge: 12 }
            Label { objectName: "agent.dashboard.control"; text: card.s.controlText || ""; font.pixelSize: 11; color: card.secondary }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "agent.dashboard.connectionSettings"
            text: L.t("접속 설정")
            flat: true
            font.pixelSize: 11
            onClicked: card.view.select("settings")
        }
    }
}
