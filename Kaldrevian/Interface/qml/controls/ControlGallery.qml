import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Every settings control over scratch values, without a host: to try them and to photograph them.
Window {
    id: gallery
    width: 1180
    height: 860
    visible: true
    title: "Zorvik · controls"
    color: palette.window

    property int longEdge: 1920
    property int bitrate: 15000000
    property int fps: 60
    property string chroma: "420"
    property string qualityMode: "s2"
    property string scale: "large"
    property var originalSize: false
    property string displayMode: "safeFill"
    property int overlayPresses: 0
    property string lastChange: ""
    property int chordKey: 49
    property int chordModifiers: 6

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        GridLayout {
            x: 16
            y: 16
            width: parent.width - 32
            columns: 3
            columnSpacing: 16
            rowSpacing: 16

            SettingsCard {
                objectName: "gallery.sliders"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 360
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 12
                    RemoteVideoControls {
                        longEdge: gallery.longEdge
                        bitrate: gallery.bitrate
                        fps: gallery.fps
                        resolutions: [1280, 1920, 2560, 3200, 4096]
                        frameRates: [15, 30, 60, 90, 120]
                        bitrates: [2500000, 5000000, 10000000, 15000000, 25000000, 40000000]
                        recommendedLongEdge: 1920
                        resolutionTitle: L.t("전송 해상도")
                        bitrateTitle: L.t("비트레이트")
                        frameRateTitle: L.t("프레임")
                        showsHelp: true
                        previewsWhileDragging: true
                        adaptationHelp: "전송이 밀리면 프레임과 비트레이트를 자동으로 낮춰요."
                        onLongEdgeWritten: (v) => gallery.longEdge = v
                        onBitrateWritten: (v) => gallery.bitrate = v
                        onFpsWritten: (v) => gallery.fps = v
                        onUserChange: (key, v) => gallery.lastChange = key + " " + v
                    }
                    RecommendedValueSlider { title: L.t("전송 해상도"); identifier: "gallery.single"; kind: "resolution"; choices: [1920]; value: 1920 }
                    RecommendedValueSlider { title: L.t("프레임"); identifier: "gallery.none"; kind: "fps"; choices: [] }
                    Label { objectName: "gallery.lastChange"; text: gallery.lastChange; font.pixelSize: 11 }
                }
            }
            SettingsCard {
                objectName: "gallery.chromaAndSummary"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 360
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 12
                    SettingsMenuPicker {
                        title: L.t("방식")
                        identifier: "gallery.screenMode"
                        options: [{ value: "s2", title: L.t("일반 모드") }, { value: "pacedBacklog", title: L.t("최고화질 모드") }]
                        selection: gallery.qualityMode
                        onSelected: (v) => gallery.qualityMode = v
                    }
                    QualitySummary { mode: gallery.qualityMode }
                    RemoteVideoChromaControls { selection: gallery.chroma; onSelectionWritten: (v) => gallery.chroma = v }
                    ChordSetting {
                        title: "한영 키"
                        identifier: "gallery.chord"
                        key: gallery.chordKey
                        modifiers: gallery.chordModifiers
                        onRecorded: (k, m) => { gallery.chordKey = k; gallery.chordModifiers = m }
                    }
                    SettingsHint {
                        icon: "lock.shield"
                        title: L.t("암호화된 연결")
                        detail: L.t("화면과 입력은 기기 사이에서 암호화되어 전달돼요.")
                    }
                }
            }
            SettingsCard {
                objectName: "gallery.gameModeHelp"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 400
                Layout.rowSpan: 2
                MacGameModeHelp {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    expanded: true
                    canOpenOverlay: true
                    openOverlay: function() { gallery.overlayPresses += 1 }
                }
            }
            SettingsCard {
                objectName: "gallery.scaleSelector"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 360
                DesktopScaleSelector {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    hostName: "Mac"
                    selection: gallery.scale
                    originalSize: gallery.originalSize
                    showsPercentages: true
                    unavailableFitMessage: L.t("화면 꽉 채우기에서 사용 가능")
                    onSelectionWritten: (v) => gallery.scale = v
                    onOriginalSizeWritten: (v) => gallery.originalSize = v
                }
            }
            SettingsCard {
                objectName: "gallery.displayModes"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 360
                DesktopDisplayModeSelector {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    selection: gallery.displayMode
                    onSelectionWritten: (v) => gallery.displayMode = v
                }
            }
        }
    }
}
