import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The host page in one of its two placements: the computers this one
// reaches (the connection notice, the account's computers, the computers
// saved by code, connecting by code), or this computer as a host (its code
// and the viewers registered with it). Its page model holds the state.
ColumnLayout {
    id: root
    required property QtObject page
    // The diagnostics and support objects, for the notice's copy-log button; none without them.
    property QtObject diagnostics: null
    // How often a row reads its computer's connection state again.
    property int presenceInterval: 15000
    readonly property var s: page.state
    readonly property bool connections: s.content === "connections"
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property color orange: "#FF9500"
    readonly property color green: "#28A745"
    objectName: connections ? "agent.assistance.connections" : "agent.assistance.hosting"
    spacing: 24

    // ---- connections ----

    Rectangle {
        objectName: "agent.connectionNotice"
        visible: root.connections && root.s.showsNotice === true
        Layout.fillWidth: true
        implicitHeight: noticeRow.implicitHeight + 24
        radius: 12
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
        RowLayout {
            id: noticeRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 12
            Image { source: "image://symbol/info.circle"; sourceSize: Qt.size(16, 16); Layout.alignment: Qt.AlignTop }
            Label {
                objectName: "agent.connectionNotice.text"
                text: root.s.notice || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
            }
            Loader {
                objectName: "agent.connectionNotice.copyLog"
                active: root.diagnostics !== null
                visible: active
                Layout.alignment: Qt.AlignTop
                sourceComponent: CopyConnectionLogButton { model: root.diagnostics.copyButton }
            }
            ToolButton {
                objectName: "agent.connectionNotice.close"
                icon.source: "image://symbol/xmark"
                display: AbstractButton.IconOnly
                text: L.t("안내 닫기")
                Accessible.name: L.t("안내 닫기")
                flat: true
                Layout.alignment: Qt.AlignTop
                onClicked: root.page.closeNotice()
            }
        }
    }

    // The account's computers, signed in.
    GroupBox {
        objectName: "agent.accountMacs"
        visible: root.connections && root.s.signedIn === true
        Layout.fillWidth: true
        label: RowLayout {
            width: parent ? parent.width : implicitWidth
            Label { objectName: "agent.accountMacs.title"; text: L.t("내 컴퓨터"); font.pixelSize: 13 }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "agent.accountMacs.refresh"
                icon.source: "image://symbol/arrow.clockwise"
                display: AbstractButton.IconOnly
                text: L.t("새로고침")
                Accessible.name: L.t("새로고침")
                enabled: root.s.refreshEnabled === true
                onClicked: root.page.refresh()
            }
        }
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                objectName: "agent.accountMacs.loading"
                visible: root.s.listLoading === true
                spacing: 6
                BusyIndicator { running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
                Label { objectName: "agent.accountMacs.loading.text"; text: L.t("Mac 목록 불러오는 중…"); color: root.secondary }
            }
            Label {
                objectName: "agent.accountMacs.empty"
                visible: root.s.listEmpty === true
                text: L.t("같은 계정의 다른 Mac이 없습니다.")
                color: root.secondary
            }
            Repeater {
                model: root.page.macs
                delegate: Rectangle {
                    id: row
                    required property var modelData
                    objectName: "agent.accountMac.row." + modelData.id
                    property var presence: root.page.presence(modelData.id)
                    Layout.fillWidth: true
                    implicitHeight: rowColumn.implicitHeight
                    radius: 12
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.035)
                    Timer {
                        objectName: "agent.accountMac.presenceTimer." + row.modelData.id
                        interval: root.presenceInterval
                        running: true
                        repeat: true
                        onTriggered: row.presence = root.page.presence(row.modelData.id)
                    }
                    ColumnLayout {
                        id: rowColumn
                        width: parent.width
                        spacing: 10
                        RowLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Button {
                                objectName: "agent.accountMac." + row.modelData.id
                                flat: true
                                enabled: root.s.canConnectMac === true
                                Accessible.name: row.modelData.name + L.t("에 연결")
                                Layout.fillWidth: true
                                padding: 12
                                background: Item {}
                                contentItem: RowLayout {
                                    spacing: 14
                                    MacConnectionThumbnail {
                                        objectName: "agent.accountMac.thumbnail." + row.modelData.id
                                        page: root.page
                                        deviceId: row.modelData.id
                                        Layout.preferredWidth: 104
                                        Layout.preferredHeight: 65
                                        Accessible.ignored: true
                                    }
                                    ColumnLayout {
                                        spacing: 5
                                        Label {
                                            objectName: "agent.accountMac.name." + row.modelData.id
                                            text: row.modelData.name
                                            textFormat: Text.PlainText
                                            font.pixelSize: 13
                                            font.bold: true
                                        }
                                        RowLayout {
                                            spacing: 4
                                            Rectangle {
                                                width: 8; height: 8; radius: 4
                                                color: status.color
                                            }
                                            Label {
                                                id: status
                                                objectName: "agent.accountMac.status." + row.modelData.id
                                                text: row.presence.label
                                                font.pixelSize: 11
                                                color: row.presence.online ? root.green : root.secondary
                                            }
                                        }
                                    }
                                    Item { Layout.fillWidth: true }
                                }
                                onClicked: root.page.connectMac(row.modelData.id)
                            }
                            ToolButton {
                                objectName: "agent.accountMac.more." + row.modelData.id
                                text: "…"
                                Accessible.name: row.modelData.name + L.t(" 더 보기")
                                Layout.preferredWidth: 36
                                Layout.preferredHeight: 36
                                Layout.rightMargin: 12
                                onClicked: (row.modelData.isMac ? macMenu : pcMenu).popup()
                            }
                            Menu {
                                id: macMenu
                                objectName: "agent.accountMac.menu." + row.modelData.id
                                MenuItem {
                                    objectName: "agent.accountMac.curtainOn." + row.modelData.id
                                    text: L.t("Mac 화면 가리기")
                                    icon.source: "image://symbol/eye.slash"
                                    enabled: root.s.curtainBusy !== true
                                    onTriggered: root.page.setCurtain(row.modelData.id, true)
                                }
                                MenuItem {
                                    objectName: "agent.accountMac.curtainOff." + row.modelData.id
                                    text: L.t("Mac 화면 가림 해제")
                                    icon.source: "image://symbol/eye"
                                    enabled: root.s.curtainBusy !== true
                                    onTriggered: root.page.setCurtain(row.modelData.id, false)
                                }
                                MenuSeparator {}
                                MenuItem {
                                    objectName: "agent.accountMac.quickUnlock." + row.modelData.id
                                    text: L.t("Mac 잠금 해제 설정")
                                    icon.source: "image://symbol/lock.open"
                                    onTriggered: root.page.openQuickUnlock(row.modelData.id)
                                }
                                MenuItem {
                                    objectName: "agent.accountMac.forget." + row.modelData.id
                                    text: L.t("등록 해제")
                                    icon.source: "image://symbol/trash"
                                    onTriggered: root.page.forgetMac(row.modelData.id)
                                }
                            }
                            Menu {
                                id: pcMenu
                                objectName: "agent.accountMac.pcMenu." + row.modelData.id
                                MenuItem {
                                    objectName: "agent.accountMac.pcForget." + row.modelData.id
                                    text: L.t("등록 해제")
                                    icon.source: "image://symbol/trash"
                                    onTriggered: root.page.forgetMac(row.modelData.id)
                                }
                            }
                        }
                        RowLayout {
                            objectName: "agent.accountMac.pending." + row.modelData.id
                            visible: row.modelData.pending === true
                            spacing: 6
                            Layout.leftMargin: 12
                            Layout.rightMargin: 12
                            Layout.bottomMargin: 12
                            BusyIndicator { running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16 }
                            Label { text: L.t("Mac 응답 확인 중…"); color: root.secondary }
                        }
                        Label {
                            objectName: "agent.accountMac.message." + row.modelData.id
                            visible: row.modelData.message !== ""
                            text: row.modelData.message
                            textFormat: Text.PlainText
                            color: root.orange
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                            Layout.leftMargin: 12
                            Layout.rightMargin: 12
                            Layout.bottomMargin: 12
                        }
                    }
                }
            }
            Label {
                objectName: "agent.accountMacs.notice"
                visible: (root.s.accountNotice || "") !== ""
                text: root.s.accountNotice || ""
                textFormat: Text.PlainText
                color: root.orange
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    // Signed out: where the account's computers would be.
    GroupBox {
        objectName: "agent.otherMacs"
        visible: root.connections && root.s.signedIn !== true
        title: L.t("내 다른 Mac")
        Layout.fillWidth: true
        RowLayout {
            width: parent.width
            Image { source: "image://symbol/desktopcomputer"; sourceSize: Qt.size(16, 16) }
            Label { objectName: "agent.otherMacs.text"; text: L.t("같은 계정의 Mac") }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "agent.otherMacs.signIn"
                text: L.t("로그인")
                highlighted: true
                onClicked: root.page.signIn()
            }
        }
    }

    GroupBox {
        objectName: "assistance.codeMacs"
        visible: root.connections && root.s.codeMacCount > 0
        title: L.t("코드로 등록한 Mac")
        Layout.fillWidth: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Repeater {
                model: root.page.codeMacs
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Button {
                        objectName: "assistance.codeMac." + modelData.id
                        text: modelData.name
                        icon.source: "image://symbol/desktopcomputer"
                        enabled: root.s.canConnectCodeMac === true
                        onClicked: root.page.connectCodeMac(modelData.id)
                    }
                    Item { Layout.fillWidth: true }
                    ToolButton {
                        objectName: "assistance.codeMac.remove." + modelData.id
                        icon.source: "image://symbol/minus.circle"
                        display: AbstractButton.IconOnly
                        text: L.t("목록에서 제거")
                        Accessible.name: L.t("목록에서 제거")
                        onClicked: root.page.forgetCodeMac(modelData.id)
                    }
                }
            }
        }
    }

    GroupBox {
        objectName: "assistance.connectByCode"
        visible: root.connections
        title: L.t("코드로 Mac 연결")
        Layout.fillWidth: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                TextField {
                    id: codeField
                    objectName: "assistance.code"
                    placeholderText: L.t("코드 주소 입력")
                    font.family: "monospace"
                    font.pixelSize: 15
                    Layout.fillWidth: true
                    onTextEdited: root.page.setCode(text)
                    // The button's rule: Return does not end a running session either.
                    onAccepted: root.page.connectCode()
                }
                Button {
                    objectName: "assistance.connect"
                    text: L.t("연결")
                    highlighted: true
                    enabled: root.s.canConnectCode === true
                    onClicked: root.page.connectCode()
                }
            }
            Label {
                objectName: "assistance.viewerStatus"
                text: root.s.viewerStatus || ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: root.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    // ---- hosting ----

    GroupBox {
        objectName: "assistance.thisMac"
        visible: !root.connections
        title: L.t("이 Mac의 코드")
        Layout.fillWidth: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                visible: root.s.hasInvitation === true
                TextEdit {
                    objectName: "assistance.invitation"
                    // Read-only, so the accessibility bus shows it as text a reader speaks.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: L.t("이 Mac의 코드") + " " + text
                    Accessible.description: text
                    text: root.s.displayedCode || ""
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: 26
                    font.weight: Font.DemiBold
                    color: palette.windowText
                }
                ToolButton {
                    objectName: "assistance.copy"
                    icon.source: "image://symbol/doc.on.doc"
                    display: AbstractButton.IconOnly
                    text: L.t("복사")
                    Accessible.name: L.t("복사")
                    onClicked: root.page.copyInvitation()
                }
            }
            ColumnLayout {
                visible: root.s.codeInUse === true
                spacing: 8
                Label {
                    objectName: "assistance.inUse"
                    text: root.s.inUseText || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "assistance.stop"
                    text: root.s.stopTitle || ""
                    palette.buttonText: "#D70015"
                    onClicked: root.page.stopCodeConnection()
                }
            }
            ColumnLayout {
                visible: root.s.codeInUse !== true
                spacing: 8
                Button {
                    objectName: "assistance.create"
                    text: root.s.createTitle || ""
                    highlighted: true
                    enabled: root.s.canStart === true
                    onClicked: root.page.startCodeConnection()
                    // A reader hears why it waits: Qt leaves a disabled control's state enabled on the bus.
                    Accessible.description: root.s.startBlockedReason || ""
                }
                // Why the button waits: the capture check's state.
                Label {
                    objectName: "assistance.createBlocked"
                    visible: (root.s.startBlockedReason || "") !== ""
                    text: root.s.startBlockedReason || ""
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: root.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "assistance.permissionsFirst"
                    visible: root.s.permissionsMissing === true
                    text: L.t("화면 기록·손쉬운 사용 권한을 먼저 설정해 주세요.")
                    font.pixelSize: 12
                    color: root.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "assistance.hostStatus"
                    text: root.s.hostStatus || ""
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: root.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }

    GroupBox {
        objectName: "assistance.devices"
        visible: !root.connections && root.s.deviceCount > 0
        title: L.t("등록한 기기")
        Layout.fillWidth: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Repeater {
                model: root.page.devices
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Image { source: "image://symbol/checkmark.shield"; sourceSize: Qt.size(16, 16) }
                    Label { text: modelData.name; textFormat: Text.PlainText }
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "assistance.device.untrust." + modelData.id
                        text: L.t("등록 해제")
                        palette.buttonText: "#D70015"
                        onClicked: root.page.untrustDevice(modelData.id)
                    }
                }
            }
        }
    }
}
