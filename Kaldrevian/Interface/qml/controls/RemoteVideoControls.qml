import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The remote video's long edge, bit rate and frame rate, with optional help.
ColumnLayout {
    id: root
    property int longEdge
    property int bitrate
    property int fps
    property var resolutions: []
    property var frameRates: []
    property var bitrates: []
    property var recommendedBitrate: undefined
    property int recommendedLongEdge
    property string resolutionTitle
    property string bitrateTitle
    property string frameRateTitle
    property bool showsHelp: false
    property bool previewsWhileDragging: false
    property string adaptationHelp
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    // The bindings' writes, and each value the user changed (bit rate in Mbps).
    signal longEdgeWritten(int value)
    signal bitrateWritten(int value)
    signal fpsWritten(int value)
    signal userChange(string key, int value)

    spacing: 10
    Layout.fillWidth: true

    RecommendedValueSlider {
        kind: "resolution"
        identifier: "quality.resolution"
        title: root.resolutionTitle
        value: root.longEdge
        choices: root.resolutions
        recommendedValue: root.recommendedLongEdge
        previewsWhileDragging: root.previewsWhileDragging
        onWritten: (v) => root.longEdgeWritten(v)
        onUserChange: (key, v) => root.userChange(key, v)
    }
    Label {
        objectName: "quality.resolution.help"
        visible: root.showsHelp
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: root.secondary
        text: L.t("가로·세로 중 긴 쪽의 최대 픽셀 수예요. 예를 들어 1920 px는 16:9 화면에서 최대 1920 × 1080이에요. 숫자가 클수록 더 세밀하게 보여요. 화면 비율은 유지하고, 원본보다 키우지 않아요.")
    }
    RecommendedValueSlider {
        kind: "bitrate"
        identifier: "quality.bitrate"
        title: root.bitrateTitle
        value: root.bitrate
        choices: root.bitrates
        recommendedValue: root.recommendedBitrate
        previewsWhileDragging: root.previewsWhileDragging
        onWritten: (v) => root.bitrateWritten(v)
        onUserChange: (key, v) => root.userChange(key, v)
    }
    RecommendedValueSlider {
        kind: "fps"
        identifier: "quality.fps"
        title: root.frameRateTitle
        value: root.fps
        choices: root.frameRates
        previewsWhileDragging: root.previewsWhileDragging
        onWritten: (v) => root.fpsWritten(v)
        onUserChange: (key, v) => root.userChange(key, v)
    }
    Label {
        objectName: "quality.adaptationHelp"
        visible: root.showsHelp
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: root.secondary
        text: root.adaptationHelp
    }
}
