import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The settings page: its header and nine cards, in order.
ColumnLayout {
    id: page
    objectName: "agent.settingsPage"
    required property QtObject view
    // The setup views' object (launch at login, file access); none without a model.
    property QtObject setup: null
    readonly property var s: view.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    spacing: 20

    component Headline: Label {
        font.pixelSize: 15
        font.bold: true
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component ModelSwitch: ZorvikSwitch {
        property string preference
        property bool value: false
        checked: value
        onToggled: {
            const on = checked
            checked = Qt.binding(() => value)
            page.view.setPreference(preference, on)
        }
    }

    PageHeader {
        name: "agent.settings.header"
        title: L.t("설정")
        subtitle: L.t("이 Mac에 연결할 때의 접근 권한과 대기 상태를 관리해요.")
        Layout.fillWidth: true
    }

    // 1. Language.
    SettingsCard {
        objectName: "agent.settings.language"
        ColumnLayout {
            width: parent.width
            spacing: 4
            Headline { text: L.t("언어") }
            // The desktop's language changes nothing here: the application has its Korean texts only.
            Label {
                objectName: "agent.settings.language.caption"
                text: L.t("이 버전은 한국어로만 표시돼요. 데스크톱의 언어 설정은 이 앱의 언어를 바꾸지 않아요.")
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    // 2. Permissions; the one panel object lives as long as the page.
    SettingsCard {
        objectName: "mac-permissions"
        AgentPermissions { view: page.view; compact: false; width: parent.width }
    }

    // 3. Access and control.
    SettingsCard {
        objectName: "agent.settings.access"
        ColumnLayout {
            width: parent.width
            spacing: 13
            Headline { text: L.t("접근·조작 권한") }
            ModelSwitch {
                objectName: "agent.settings.allowControl"
                text: L.t("Mac 조작 허용")
                preference: "allowControl"
                value: page.s.allowControl === true
            }
            Label { text: L.t("같은 Apple 계정의 기기는 별도 승인 없이 연결돼요."); font.pixelSize: 12; wrapMode: Text.Wrap; Layout.fillWidth: true }
            ModelSwitch {
                objectName: "agent.settings.allowClipboard"
                text: L.t("복사·붙여넣기 허용")
                preference: "allowClipboard"
                value: page.s.allowClipboard === true
            }
            Label {
                text: L.t("다른 기기가 이 Mac에서 사용할 수 있는 기능이에요.")
                font.pixelSize: 11
                color: page.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    // 4. Files and video.
    SettingsCard {
        objectName: "agent.settings.files"
        ColumnLayout {
            width: parent.width
            spacing: 13
            Headline { text: L.t("파일·영상 공유") }
            Loader {
                active: page.setup !== null
                visible: active
                Layout.fillWidth: true
                sourceComponent: MacFileAccessSettings { setup: page.setup }
            }
            Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15) }
            ReceivedFilesSection { view: page.view; Layout.fillWidth: true }
        }
    }

    // 5. Screen protection and standby.
    SettingsCard {
        objectName: "agent.settings.protection"
        ColumnLayout {
            objectName: "agent.settings.protection.stack"
            width: parent.width
            spacing: 13
            Headline { text: L.t("화면 보호·연결 대기") }
            ModelSwitch {
                objectName: "agent.settings.curtainOnConnect"
                text: L.t("연결하면 Mac 화면 가리기")
                preference: "curtainOnConnect"
                value: page.s.curtainOnConnect === true
            }
            Button {
                objectName: "agent.settings.liftCurtain"
                visible: page.s.curtainActive === true
                text: L.t("Mac 화면 가림 해제")
                onClicked: page.view.liftCurtain()
            }
            SettingsMenuPicker {
                title: L.t("연결 없을 때 전송 중단")
                identifier: "agent.idleCaptureDelay"
                options: page.view.idleCaptureOptions
                selection: page.s.idleCaptureMinutes
                onSelected: (value) => page.view.setPreference("idleCaptureMinutes", value)
            }
            Button {
                objectName: "agent.settings.turnOff"
                text: L.t("원격 접속 끄기")
                enabled: page.s.turnOffEnabled === true
                palette.buttonText: enabled ? "#D70015" : page.secondary
                onClicked: page.view.turnOffRemoteAccess()
            }
        }
    }

    // 6. Auto start and sleep.
    SettingsCard {
        objectName: "agent.settings.autoStart"
        ColumnLayout {
            width: parent.width
            spacing: 13
            Headline { text: L.t("자동 실행·잠자기") }
            Loader {
                active: page.setup !== null
                visible: active
                Layout.fillWidth: true
                sourceComponent: LoginItemView { item: page.setup.loginItem; initialPreparation: false }
            }
        }
    }

    // 7. Advanced: the reboot-recovery panel as it is; a card with nothing in it is not shown.
    SettingsCard {
        objectName: "agent.settings.advanced"
        visible: page.view.rebootRecovery !== null && page.view.rebootRecovery.shown === true
        ColumnLayout {
            width: parent.width
            spacing: 13
            Headline { text: L.t("고급 기능") }
            Loader {
                id: recovery
                objectName: "agent.settings.rebootRecovery"
                active: page.view.rebootRecovery !== null
                Layout.fillWidth: true
                Layout.preferredHeight: item ? item.contentHeight : 0
                // The panel reads its controller as it is made.
                Component.onCompleted: setSource("qrc:/zorvik/MacRebootRecoverySettings.qml",
                                                 { "recovery": page.view.rebootRecovery })
            }
        }
    }

    // 8. App update.
    SettingsCard {
        objectName: "agent.settings.update"
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Headline { text: L.t("앱 업데이트"); Layout.fillWidth: false }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "agent.settings.version"
                    text: page.s.versionLine || ""
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: page.secondary
                }
            }
            Button {
                objectName: "agent.settings.installUpdate"
                visible: page.s.updateButton === "install"
                text: L.t("준비된 업데이트 설치")
                enabled: page.s.updateButtonEnabled === true
                onClicked: page.view.installUpdate()
            }
            Button {
                objectName: "agent.checkUpdates"
                visible: page.s.updateButton === "check"
                text: L.t("업데이트 확인…")
                enabled: page.s.updateButtonEnabled === true
                onClicked: page.view.checkForUpdates()
            }
            Label {
                objectName: "agent.settings.updateNotice"
                visible: (page.s.updateNotice || "") !== ""
                text: page.s.updateNotice || ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: page.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "agent.settings.updateUnsupported"
                visible: page.s.updateUnconfigured === true
                text: L.t("이 앱은 자동 업데이트를 지원하지 않아요. 다운로드 페이지에서 새 버전을 확인하세요.")
                font.pixelSize: 11
                color: page.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    // 9. The remote screen of other Macs.
    SettingsCard {
        objectName: "agent.settings.remoteDisplay"
        RowLayout {
            width: parent.width
            Image { source: "image://symbol/desktopcomputer"; sourceSize: Qt.size(16, 16) }
            Label { text: L.t("다른 Mac의 원격 화면"); font.pixelSize: 13 }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "agent.settings.remoteDisplayButton"
                text: L.t("화면·화질 설정")
                onClicked: page.view.showingRemoteDisplaySettings = true
            }
        }
    }
}
