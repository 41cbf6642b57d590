import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The screen-and-quality sheet: every control reads the viewer's value from
// the model's `state` and writes through the viewer's setter; nothing is kept here.
Pane {
    id: sheet
    // The adapter of makeDisplaySettingsModel: `state`, the setters and `closeRequested`.
    required property var model
    readonly property var s: model.state
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    function has(section) { return s.sections !== undefined && s.sections.indexOf(section) >= 0 }
    // A PC that offers no screen-mode choice and has nothing to say about it gets no empty box.
    function screenModeShown() {
        const c = s.screenModeControls
        return c !== undefined && (c.options.length > 0 || c.appliedCaption !== undefined || c.notice !== undefined
                                   || c.transportNotice !== undefined || c.realtimeStatus !== undefined)
    }

    width: 560
    height: 640
    padding: 0

    // The section's header above its grouped box.
    component Section: ColumnLayout {
        id: section
        property string title
        default property alias content: box.data
        Layout.fillWidth: true
        spacing: 6
        Label {
            objectName: section.objectName + ".title"
            text: section.title
            font.pixelSize: 12
            font.bold: true
            color: sheet.secondary
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: box.implicitHeight + 20
            radius: 8
            color: palette.base
            border.width: 1
            border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
            ColumnLayout {
                id: box
                x: 10
                y: 10
                width: parent.width - 20
                spacing: 10
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 6
            Label {
                objectName: "display.title"
                text: L.t("원격 화면 설정")
                font.pixelSize: 15
                font.bold: true
            }
            Label {
                objectName: "display.caption"
                text: L.t("연결한 컴퓨터의 화면과 조작에 적용돼요. 이 Mac의 접속 권한은 설정에서 관리하세요.")
                font.pixelSize: 11
                color: sheet.secondary
                renderType: Text.NativeRendering
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        ScrollView {
            id: form
            objectName: "display.form"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            // Set, not derived: the form's end stays reachable while its sections grow and shrink.
            contentHeight: sections.implicitHeight
            clip: true
            ColumnLayout {
                id: sections
                objectName: "display.sections"
                x: 16
                width: form.availableWidth - 32
                spacing: 16

                // A Windows PC's screen mode and curtain, in place of the Mac's screen mode.
                Section {
                    objectName: "display.windowsScreenMode"
                    visible: sheet.has("windowsScreenMode") && sheet.screenModeShown()
                    title: L.t("화면 모드")
                    WindowsScreenModeControls {
                        controls: sheet.s.screenModeControls !== undefined ? sheet.s.screenModeControls : ({options: []})
                        onModeWritten: (v) => sheet.model.selectScreenMode(v)
                    }
                }

                Section {
                    objectName: "display.curtain"
                    visible: sheet.has("curtain")
                    title: L.t("컴퓨터 화면 가리기")
                    WindowsDesktopCurtainControls {
                        curtain: sheet.s.curtain !== undefined ? sheet.s.curtain : ({on: false, enabled: false, busy: false})
                        onCurtainWritten: (on) => sheet.model.setCurtain(on)
                    }
                }

                Section {
                    objectName: "display.screenMode"
                    visible: sheet.has("screenMode")
                    title: L.t("화면 모드")
                    SettingsMenuPicker {
                        title: L.t("방식")
                        identifier: "mac.remote.screenMode"
                        options: sheet.s.screenModes
                        selection: sheet.s.quality
                        onSelected: (v) => sheet.model.selectQuality(v)
                    }
                    QualitySummary {
                        visible: sheet.s.showsQualitySummary
                        mode: sheet.s.quality
                    }
                }

                Section {
                    objectName: "display.quality"
                    visible: sheet.has("quality")
                    title: L.t("화질")
                    RemoteVideoControls {
                        objectName: "display.videoControls"
                        // Disabled as a whole while a PC cannot take a change.
                        enabled: sheet.s.qualityEnabled
                        longEdge: sheet.s.longEdge
                        bitrate: sheet.s.bitrate
                        fps: sheet.s.fps
                        resolutions: sheet.s.resolutions
                        frameRates: sheet.s.frameRates
                        bitrates: sheet.s.bitrates
                        recommendedLongEdge: sheet.s.recommendedLongEdge
                        resolutionTitle: L.t("전송 해상도")
                        bitrateTitle: L.t("비트레이트")
                        frameRateTitle: L.t("프레임")
                        showsHelp: false
                        previewsWhileDragging: false
                        adaptationHelp: sheet.s.adaptationHelp
                        onLongEdgeWritten: (v) => sheet.model.selectLongEdge(v)
                        onBitrateWritten: (v) => sheet.model.selectBitrate(v)
                        onFpsWritten: (v) => sheet.model.selectFPS(v)
                        // The sheet reports no choice of its own.
                        onUserChange: (key, v) => {}
                    }
                    // Made only while the PC offers the choice.
                    Loader {
                        Layout.fillWidth: true
                        active: sheet.s.chroma !== undefined
                        visible: active
                        sourceComponent: RemoteVideoChromaControls {
                            objectName: "quality.chroma"
                            selection: sheet.s.chroma
                            onSelectionWritten: (v) => sheet.model.selectChroma(v)
                        }
                    }
                }

                Section {
                    objectName: "display.labs"
                    visible: sheet.has("labs")
                    title: L.t("실험실")
                    ZorvikSwitch {
                        objectName: "display.filePaste"
                        text: L.t("파일 복사·붙여넣기")
                        checked: sheet.s.filePaste
                        onToggled: sheet.model.setFilePaste(checked)
                    }
                }

                Section {
                    objectName: "display.controls"
                    visible: sheet.has("controls")
                    title: L.t("조작")
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        text: L.t("평소 쓰는 복사·붙여넣기와 마우스로 조작하세요. 한/영과 내 컴퓨터로 돌아가기는 화면 위 버튼을 사용하면 돼요.")
                    }
                }

                Section {
                    objectName: "display.gameHelp"
                    visible: sheet.has("gameHelp")
                    title: L.t("게임 연결 도움말")
                    MacGameModeHelp {
                        canOpenOverlay: sheet.s.canOpenOverlay
                        openOverlay: function() { sheet.model.openOverlay() }
                    }
                }

                Section {
                    objectName: "display.workScreen"
                    visible: sheet.has("workScreen")
                    title: L.t("작업 화면")
                    WorkScreenSettings { form: sheet.s; model: sheet.model }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Item { Layout.fillWidth: true }
            Button {
                objectName: "display.done"
                text: L.t("완료")
                highlighted: true
                onClicked: sheet.model.done()
            }
        }
    }

    // "완료" is the sheet's default action: Return that no control inside took.
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onReturnPressed: sheet.model.done()
    Keys.onEnterPressed: sheet.model.done()
}
