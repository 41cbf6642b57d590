import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// A slider over a short list of allowed values; its rules are in its model.
ColumnLayout {
    id: root
    property string title
    property int value
    property var choices: []
    property string identifier
    // "resolution", "bitrate" and "fps" carry their own formats; anything else shows the number.
    property string kind
    property var recommendedValue: undefined
    property bool showDefaultRecommendation: false
    property bool previewsWhileDragging: false
    readonly property alias model: sliderModel
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    signal written(int value)
    signal userChange(string key, int value)

    spacing: 6
    Layout.fillWidth: true

    RecommendedValueSliderModel {
        id: sliderModel
        kind: root.kind
        title: root.title
        recommendedValue: root.recommendedValue
        showDefaultRecommendation: root.showDefaultRecommendation
        previewsWhileDragging: root.previewsWhileDragging
        choices: root.choices
        value: root.value
        enabled: root.enabled
        active: root.Window.active
        onWritten: (v) => root.written(v)
        onUserChange: (key, v) => root.userChange(key, v)
    }
    Component.onCompleted: sliderModel.appeared()
    Component.onDestruction: sliderModel.disappeared()
    onVisibleChanged: visible ? sliderModel.appeared() : sliderModel.disappeared()

    RowLayout {
        objectName: root.identifier + ".row"
        Layout.fillWidth: true
        Label { objectName: root.identifier + ".title"; text: root.title; font.pixelSize: 13; renderType: Text.NativeRendering }
        Item { Layout.fillWidth: true }
        Label {
            objectName: root.identifier + ".value"
            text: sliderModel.count > 1 ? sliderModel.currentText : sliderModel.rowValueText
            // Digits keep their width while the knob moves.
            font.family: sliderModel.count > 1 ? "Noto Sans Mono CJK KR" : "Noto Sans CJK KR"
            font.pixelSize: 13
            color: root.secondary
        }
    }
    Slider {
        id: slider
        objectName: root.identifier
        visible: sliderModel.count > 1
        Layout.fillWidth: true
        from: 0
        to: Math.max(1, sliderModel.count - 1)
        stepSize: 1
        snapMode: Slider.SnapAlways
        value: sliderModel.position
        onMoved: sliderModel.setPosition(value)
        onPressedChanged: sliderModel.editingChanged(pressed)
        Accessible.name: sliderModel.currentText
        Accessible.description: sliderModel.hint
    }
}
