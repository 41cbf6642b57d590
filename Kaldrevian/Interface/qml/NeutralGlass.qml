import QtQuick
import QtQuick.Controls.Basic
import Zorvik.Interface

// The neutral glass surface behind its content: the opaque fallback or the
// material, with a thin inside border over the edge that takes no input.
// Restyled whenever the desktop's contrast, the reduce-transparency default
// or the palette changes.
Control {
    id: glass
    property real radius: 12
    property bool interactive: false
    property bool clear: false
    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property var style: (Glass.increasedContrast, Glass.reduceTransparency, Glass.style(glass.clear, glass.dark))
    padding: 14

    background: Rectangle {
        objectName: "glass.fill"
        radius: glass.radius
        color: glass.style.fallback
               ? Qt.rgba(glass.style.fillWhite, glass.style.fillWhite, glass.style.fillWhite, 1)
               : Qt.rgba(palette.window.r, palette.window.g, palette.window.b, glass.style.fillOpacity)
    }

    Rectangle {
        objectName: "glass.border"
        parent: glass
        anchors.fill: parent
        z: 10
        radius: glass.radius
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, glass.style.borderOpacity)
        enabled: false
    }
}
