import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The keyboard-and-mouse sheet: edits a draft of the connected computer's input profile.
Pane {
    id: sheet
    // The adapter of makeInputSettingsModel: `state`, the operations and `closeRequested`.
    required property var model
    readonly property var s: model.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    property bool showingAdvanced: false
    // Set while the opened advanced group settles: its layout grows over a
    // few passes, and the remap rows are scrolled to once it has.
    property bool revealingRemaps: false
    onShowingAdvancedChanged: {
        revealingRemaps = showingAdvanced
        if (showingAdvanced) Qt.callLater(sheet.revealRemaps)
    }
    function revealRemaps() {
        if (!revealingRemaps) return
        const flick = form.contentItem
        const top = remapsHeader.mapToItem(flick.contentItem, 0, 0).y
        flick.contentY = Math.max(0, Math.min(top - 8, flick.contentHeight - flick.height))
    }

    width: 620
    height: 620
    padding: 20
    Component.onCompleted: model.appear()

    component Caption: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: sheet.secondary
    }
    component Group: Rectangle {
        default property alias content: column.data
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 20
        radius: 8
        color: palette.base
        border.width: 1
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
        ColumnLayout {
            id: column
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 8
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        Label { objectName: "input.title"; text: L.t("키보드·마우스"); font.pixelSize: 18; font.bold: true }
        Label {
            objectName: "input.subtitle"
            text: sheet.s.subtitle
            color: sheet.secondary
            renderType: Text.NativeRendering
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }

        ScrollView {
            id: form
            objectName: "input.form"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            Connections {
                target: form.contentItem
                function onContentHeightChanged() { Qt.callLater(sheet.revealRemaps) }
                function onHeightChanged() { Qt.callLater(sheet.revealRemaps) }
                // The owner's own scrolling wins.
                function onMovementStarted() { sheet.revealingRemaps = false }
            }
            Connections {
                target: form.ScrollBar.vertical
                function onPressedChanged() { sheet.revealingRemaps = false }
            }
            ColumnLayout {
                width: form.availableWidth
                spacing: 12

                Group {
                    Label { Layout.fillWidth: true; wrapMode: Text.Wrap; text: L.t("평소 쓰는 복사·붙여넣기와 마우스로 조작하세요.") }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: sheet.secondary
                        text: L.t("한/영은 원격 화면 위의 ‘한/영’, 돌아갈 때는 ‘내 컴퓨터로’를 누르면 돼요. 연결은 그대로 유지돼요.")
                    }
                }

                Label { text: L.t("한/영이 잘 안 바뀌나요?"); font.pixelSize: 12; font.bold: true; color: sheet.secondary }
                Group {
                    Caption {
                        objectName: "input.capsLockCaption"
                        visible: sheet.s.showsCapsCaption
                        text: L.t("기본 설정에서는 Mac의 Caps Lock(한/A) 키로 Windows 한/영을 전환해요. macOS가 키를 먼저 처리하면 화면 위 한/영 버튼을 사용하세요.")
                    }
                    RowLayout {
                        Button {
                            objectName: "input.toggleInputSource"
                            text: L.t("한/영 전환")
                            enabled: sheet.s.toggleEnabled
                            onClicked: sheet.model.toggleInputSource()
                        }
                        Caption { objectName: "input.status"; text: sheet.s.statusText }
                    }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: L.t("자주 쓰는 한영 키를 아래에서 한 번 누르고 저장하세요. 이 컴퓨터에 연결할 때 기억해요.")
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: L.t("한영 키") }
                        Item { Layout.fillWidth: true }
                        ChordRecorder {
                            objectName: "input.inputSource"
                            Layout.preferredWidth: 250
                            Layout.preferredHeight: 32
                            prompt: L.t("사용할 한영 키 한 번 누르기")
                            key: sheet.s.inputSource.key
                            modifiers: sheet.s.inputSource.modifiers
                            onRecorded: (k, m) => sheet.model.recordInputSource(k, m)
                        }
                    }
                }

                ItemDelegate {
                    objectName: "input.advanced"
                    // A delegate takes no focus of its own; this row is a control the keyboard must reach.
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    text: (sheet.showingAdvanced ? "▾  " : "▸  ") + L.t("고급 설정")
                    onClicked: sheet.showingAdvanced = !sheet.showingAdvanced
                }
                Group {
                    objectName: "input.advancedGroup"
                    visible: sheet.showingAdvanced
                    SettingsMenuPicker {
                        title: L.t("단축키")
                        identifier: "input.shortcuts"
                        boxWidth: 280
                        options: [{ value: "familiar", title: L.t("익숙한 단축키(추천)") },
                                  { value: "original", title: L.t("원격 컴퓨터의 키 그대로") }]
                        selection: sheet.s.shortcuts
                        onSelected: (v) => sheet.model.setShortcuts(v)
                    }
                    Caption {
                        objectName: "input.shortcutsCaption"
                        text: sheet.s.windowsPC
                              ? L.t("⌘ 조합은 Windows Ctrl 조합으로, ⌘Q는 Alt+F4로 보내요. ⌘ 단독은 시작 메뉴를 열지 않아요. Windows 키 조합은 ⌃⌘와 함께 누르거나 ‘원격 컴퓨터의 키 그대로’를 선택하세요. 이 Mac에 예약된 단축키는 제외돼요.")
                              : L.t("평소 쓰는 Mac 단축키를 그대로 전달해요.")
                    }
                    SettingsMenuPicker {
                        title: L.t("입력기")
                        identifier: "input.textInput"
                        boxWidth: 280
                        options: [{ value: "remote", title: L.t("원격 컴퓨터에서 한/영 전환(추천)") },
                                  { value: "local", title: L.t("이 기기의 입력기로 문자 입력") }]
                        selection: sheet.s.textInput
                        onSelected: (v) => sheet.model.setTextInput(v)
                    }
                    SettingsMenuPicker {
                        title: L.t("시스템 키 보내기")
                        identifier: "input.systemKeys"
                        boxWidth: 280
                        options: [{ value: "fullscreen", title: L.t("전체 화면에서(기본)") },
                                  { value: "focused", title: L.t("연결 화면에 포커스가 있을 때") },
                                  { value: "local", title: L.t("이 기기에서 처리") }]
                        selection: sheet.s.systemKeys
                        onSelected: (v) => sheet.model.setSystemKeys(v)
                    }
                    Caption {
                        text: L.t("macOS가 먼저 처리하는 ⌘Tab·시스템 예약 키는 전달하지 못할 수 있어요. 추가 입력 감시 권한을 자동 요청하지 않습니다. 도구 막대의 원격 앱 전환을 사용할 수 있어요.")
                    }
                    ChordSetting {
                        title: "입력 해제"
                        identifier: "input.release"
                        key: sheet.s.release.key
                        modifiers: sheet.s.release.modifiers
                        onRecorded: (k, m) => sheet.model.setRelease(k, m)
                    }
                    ChordSetting {
                        title: "전체 화면"
                        identifier: "input.fullscreen"
                        key: sheet.s.fullscreen.key
                        modifiers: sheet.s.fullscreen.modifiers
                        onRecorded: (k, m) => sheet.model.setFullscreen(k, m)
                    }
                    Caption { text: L.t("⌃⌥Esc는 설정과 관계없이 항상 이 Mac의 입력 해제로 동작합니다. F11 단독은 원격으로 전달해요.") }
                    ZorvikSwitch {
                        objectName: "input.relativeMouse"
                        text: L.t("상대 마우스 이동 사용")
                        enabled: sheet.s.relativeSupported
                        checked: sheet.s.relativeMouse
                        onToggled: sheet.model.setRelativeMouse(checked)
                    }
                    Caption {
                        objectName: "input.relativeCaption"
                        text: sheet.s.relativeSupported
                              ? L.t("연결 화면을 클릭해 입력을 잡은 동안에만 적용합니다. 우측·가운데·보조 버튼은 원격에 전달하며 확대·이동에 사용하지 않아요.")
                              : L.t("상대 앱을 업데이트하면 우측 드래그·보조 버튼·상대 이동을 사용할 수 있어요. 현재 오른쪽 버튼은 클릭 한 번만 전달합니다.")
                    }
                    Label {
                        id: remapsHeader
                        objectName: "input.remapsHeader"
                        text: L.t("사용자 단축키")
                        font.pixelSize: 12
                        font.bold: true
                        color: sheet.secondary
                        Layout.topMargin: 6
                        onYChanged: Qt.callLater(sheet.revealRemaps)
                    }
                    Repeater {
                        model: sheet.s.remaps
                        delegate: RowLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            Label { objectName: "input.remap." + index; text: modelData.text }
                            Item { Layout.fillWidth: true }
                            Button { objectName: "input.remap." + index + ".edit"; text: L.t("수정"); onClicked: sheet.model.edit(modelData.id) }
                            Button {
                                objectName: "input.remap." + index + ".delete"
                                text: L.t("삭제")
                                palette.buttonText: "#d70015"
                                onClicked: sheet.model.remove(modelData.id)
                            }
                        }
                    }
                    ChordSetting {
                        title: "누를 키"
                        identifier: "input.source"
                        key: sheet.s.source.key
                        modifiers: sheet.s.source.modifiers
                        onRecorded: (k, m) => sheet.model.setSource(k, m)
                    }
                    ChordSetting {
                        title: "보낼 키"
                        identifier: "input.destination"
                        key: sheet.s.destination.key
                        modifiers: sheet.s.destination.modifiers
                        onRecorded: (k, m) => sheet.model.setDestination(k, m)
                    }
                    RowLayout {
                        Button {
                            objectName: "input.addOrApply"
                            text: sheet.s.editing ? L.t("수정 적용") : L.t("추가")
                            onClicked: sheet.model.addOrApply()
                        }
                        Button {
                            objectName: "input.cancelEdit"
                            visible: sheet.s.editing
                            text: L.t("수정 취소")
                            onClicked: sheet.model.cancelEdit()
                        }
                    }
                }
            }
        }

        Label {
            objectName: "input.message"
            visible: sheet.s.message.length > 0
            text: sheet.s.message
            color: "#d70015"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Button { objectName: "input.reset"; text: L.t("기본값으로 초기화"); onClicked: sheet.model.reset() }
            Item { Layout.fillWidth: true }
            Button { objectName: "input.cancel"; text: L.t("취소"); onClicked: sheet.model.cancel() }
            Button {
                objectName: "input.save"
                text: L.t("저장")
                highlighted: true
                enabled: sheet.s.canSave
                onClicked: sheet.model.save()
            }
        }
    }
}
