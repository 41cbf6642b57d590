import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Launch at login, the launch preferences, the standby display and the
// closed lid: the login item's and the host model's state, no state of its own.
ColumnLayout {
    id: view
    objectName: "agent.loginItemView"
    // The setup views' login item object.
    property QtObject item: null
    property bool initialPreparation: false
    readonly property color orange: "#FF9500"
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    spacing: 8

    // A switch that shows its owner's value again after each change.
    component BoundSwitch: ZorvikSwitch {
        property bool value: false
        signal changedTo(bool on)
        checked: value
        onToggled: {
            const on = checked
            checked = Qt.binding(() => value)
            changedTo(on)
        }
    }

    BoundSwitch {
        objectName: "agent.launchAtLogin"
        text: L.t("Mac 로그인 시 자동 실행")
        value: view.item !== null && (view.item.enabled || view.item.approvalRequired)
        onChangedTo: (on) => view.item.setLaunchAtLogin(on)
    }
    // No approval step exists on this desktop; the row stays for one that has it.
    RowLayout {
        objectName: "agent.launchAtLogin.approval"
        visible: view.item !== null && view.item.approvalRequired
        Label { text: "! " + L.t("시스템 설정에서 승인 필요"); color: view.orange }
        Button { text: L.t("로그인 항목 설정 열기") }
    }
    BoundSwitch {
        objectName: "agent.startSharingOnLaunch"
        text: L.t("앱 실행 시 원격 접속 켜기")
        value: view.item !== null && view.item.startSharingOnLaunch
        onChangedTo: (on) => view.item.startSharingOnLaunch = on
    }
    BoundSwitch {
        objectName: "keepMacAwake"
        text: L.t("Mac 잠자기 방지")
        value: view.item !== null && view.item.keepMacAwake
        onChangedTo: (on) => view.item.keepMacAwake = on
    }
    BoundSwitch {
        objectName: "agent.localNetworkWake"
        text: L.t("같은 네트워크에서 깨우기 허용")
        value: view.item !== null && view.item.allowLocalNetworkWake
        onChangedTo: (on) => view.item.allowLocalNetworkWake = on
    }
    ColumnLayout {
        objectName: "agent.localNetworkWake.caption"
        visible: view.item !== null && view.item.allowLocalNetworkWake
        Layout.fillWidth: true
        Label {
            objectName: "agent.localNetworkWake.requirement"
            text: L.t("접속할 때 잠든 Mac 깨우기를 시도합니다. 이 컴퓨터의 펌웨어(BIOS/UEFI)와 네트워크 어댑터에서 Wake-on-LAN이 켜져 있어야 하고(예: ethtool의 ‘wol g’), 네트워크의 지원이 필요해요.")
            color: view.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "agent.localNetworkWake.notice"
            visible: text !== ""
            text: view.item !== null ? view.item.localNetworkWakeNotice : ""
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: view.orange
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    // The standby display's block, disabled while keeping awake is off.
    Item {
        id: continuitySlot
        objectName: "agent.loginItem.continuity"
        enabled: view.item !== null && view.item.keepMacAwake
        Layout.fillWidth: true
        implicitHeight: 0
    }
    Item {
        id: closedDisplaySlot
        objectName: "agent.loginItem.closedDisplay"
        Layout.fillWidth: true
        implicitHeight: 0
    }
    Label {
        objectName: "agent.loginItem.message"
        visible: text !== ""
        text: view.item !== null ? view.item.message : ""
        font.pixelSize: 11
        color: view.orange
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    function prepare() {
        if (view.item === null) return
        view.item.applyFirstInstallDefault()
        view.item.refreshStatus()
    }
    Component.onCompleted: {
        prepare()
        if (view.item !== null) {
            view.item.placeContinuity(continuitySlot)
            view.item.placeClosedDisplay(closedDisplaySlot, !view.initialPreparation)
        }
    }
    Connections {
        target: view.item
        function onNewInstallationChanged() { view.prepare() }
    }
}
