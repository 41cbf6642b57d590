import QtQuick
import QtQuick.Controls.Basic

// The standard switch with its checked track in the system green.
Switch {
    palette.dark: "#34C759"
}
