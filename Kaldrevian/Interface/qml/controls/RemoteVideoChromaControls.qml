import QtQuick
import Zorvik.Interface

// The chroma sampling choice; `selection` is the raw value ("420" or "444").
SettingsMenuPicker {
    id: root
    signal selectionWritten(string value)
    title: L.t("색상 샘플링")
    identifier: "session.chroma"
    options: SettingsRules.chromaOptions()
    onSelected: (v) => root.selectionWritten(v)
}
