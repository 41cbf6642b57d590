import QtQuick
import Zorvik.Interface

// The neutral glass surface behind its content: the opaque fallback or the
// material, with a thin inside border over the whole edge that takes no
// input. Restyled whenever the desktop's contrast, the reduce-transparency
// default or the palette changes.
Item {
    id: glass
    property real radius: 12
    property bool interactive: false
    property bool clear: false
    property real padding: 14
    // The content, placed inside the padding.
    property Item contentItem: null
    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property var style: Glass.style(glass.clear, glass.dark, Glass.increasedContrast, Glass.reduceTransparency)

    implicitWidth: (contentItem ? contentItem.implicitWidth : 0) + 2 * padding
    implicitHeight: (contentItem ? contentItem.implicitHeight : 0) + 2 * padding

    Rectangle {
        objectName: "glass.fill"
        anchors.fill: parent
        radius: glass.radius
        color: glass.style.fallback
               ? Qt.rgba(glass.style.fillWhite, glass.style.fillWhite, glass.style.fillWhite, 1)
               : Qt.rgba(palette.window.r, palette.window.g, palette.window.b, glass.style.fillOpacity)
    }

    onContentItemChanged: {
        if (!contentItem) return
        contentItem.parent = glass
        contentItem.anchors.fill = glass
        contentItem.anchors.margins = Qt.binding(() => glass.padding)
    }

    Rectangle {
        objectName: "glass.border"
        anchors.fill: parent
        z: 10
        radius: glass.radius
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, glass.style.borderOpacity)
        enabled: false
    }
}
