import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The file-access section: the switch, the folder check of its own and the guide.
ColumnLayout {
    id: section
    objectName: "agent.macFileAccess"
    // The setup views' object.
    property QtObject setup: null
    // This section's folder check, made when it is first shown.
    readonly property QtObject access: setup !== null ? setup.makeFolderCheck(section) : null
    readonly property bool allowed: setup !== null && setup.allowMacFileRead
    property bool showGuide: false
    spacing: 9

    Binding { target: section.access; property: "clearOnActivation"; value: true; when: section.access !== null }

    ZorvikSwitch {
        objectName: "agent.macFileRead"
        text: L.t("Mac 파일 보기")
        checked: section.allowed
        onToggled: {
            const on = checked
            checked = Qt.binding(() => section.allowed)
            section.setup.allowMacFileRead = on
        }
    }
    // Switching file viewing on opens the guide; the value it is first shown with does not.
    Connections {
        target: section.setup
        function onMacFileReadTurnedOn() { section.showGuide = true }
    }
    onShowGuideChanged: showGuide ? guide.open() : guide.close()

    ColumnLayout {
        visible: section.allowed
        spacing: 9
        Layout.fillWidth: true
        RowLayout {
            Button {
                objectName: "agent.macFiles.setup"
                text: L.t("파일 접근 설정…")
                onClicked: section.showGuide = true
            }
            Button {
                objectName: "agent.macFiles.sectionCheck"
                text: section.access !== null && section.access.checking ? L.t("확인 중…") : L.t("기본 폴더 접근 확인")
                enabled: section.access !== null && !section.access.checking
                onClicked: section.access.check()
            }
        }
        MacFolderAccessResults {
            results: section.access !== null ? section.access.results : []
            Layout.fillWidth: true
        }
        Repeater {
            model: section.access !== null ? section.access.advice : []
            Label {
                objectName: "agent.macFiles.sectionAdvice." + index
                text: modelData
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    MacFileAccessGuide {
        id: guide
        parent: Overlay.overlay
        onClosed: section.showGuide = false
        results: section.access !== null ? section.access.results : []
        advice: section.access !== null ? section.access.advice : []
        sandboxed: section.setup !== null && section.setup.sandboxed
        checking: section.access !== null && section.access.checking
        restartBlocked: (section.setup !== null && section.setup.restartBlocked) || checking
        restartNotice: section.setup !== null ? section.setup.restartNotice : ""
        onCheck: section.access.check()
        onRestart: section.setup.restart()
    }
}
