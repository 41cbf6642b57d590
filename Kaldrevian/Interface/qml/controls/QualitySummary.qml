import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// One line about a screen mode, given the profile's raw value.
Label {
    property string mode
    objectName: "quality.summary"
    text: SettingsRules.qualitySummary(mode)
    font.pixelSize: 11
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    wrapMode: Text.Wrap
    Layout.fillWidth: true
}
