import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The session screen: black, the desktop surface, and before the picture
// the card; the network banner at the bottom, the notice banner at the top.
// Texts handed in by the session are shown as plain text, never as markup.
Item {
    id: root
    objectName: "mac.remote.screen"
    required property QtObject screen
    implicitWidth: 720
    implicitHeight: 480

    Rectangle { anchors.fill: parent; color: "black" }

    // The desktop surface goes here (made in code, one per session).
    Item {
        objectName: "mac.remote.desktopHost"
        anchors.fill: parent
        Component.onCompleted: root.screen.attachDesktopHost(this)
        Component.onDestruction: root.screen.attachDesktopHost(null)
    }

    Item {
        objectName: "mac.remote.preVideo"
        anchors.fill: parent
        visible: !root.screen.hasVideo
        Rectangle { anchors.fill: parent; color: "black" }

        NeutralGlass {
            objectName: "mac.remote.preVideoCard"
            anchors.centerIn: parent
            radius: 16
            padding: 24
            contentItem: ColumnLayout {
                spacing: 12
                BusyIndicator {
                    objectName: "mac.remote.progress"
                    visible: !root.screen.videoRetryAvailable
                    running: visible
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 48
                    Layout.preferredHeight: 48
                }
                Label {
                    objectName: "mac.remote.status"
                    text: root.screen.status
                    textFormat: Text.PlainText
                    renderType: Text.NativeRendering
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 420
                }
                Button {
                    objectName: "mac.remote.retry"
                    visible: root.screen.videoRetryAvailable
                    text: L.t("다시 시도")
                    highlighted: true
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.screen.retryVideo()
                }
                Label {
                    objectName: "mac.remote.confirmationCode"
                    visible: root.screen.confirmationCode !== ""
                    text: root.screen.confirmationCode
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    Layout.alignment: Qt.AlignHCenter
                }
                Button {
                    objectName: "mac.remote.cancel"
                    text: L.t("연결 취소")
                    flat: false
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.screen.cancelConnection()
                }
            }
        }
    }

    // The network banner: takes no pointer events.
    Rectangle {
        objectName: "mac.remote.networkSlow"
        visible: root.screen.showNetworkBanner
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottomMargin: 12
        width: Math.min(networkText.implicitWidth + 24, root.width - 24)
        height: networkText.implicitHeight + 16
        radius: 10
        color: Qt.rgba(0, 0, 0, 0.8)
        Text {
            id: networkText
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            text: root.screen.networkText
            textFormat: Text.PlainText
            renderType: Text.NativeRendering
            color: "orange"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    // The session bar, below the top's safe inset.
    DesktopSessionActions {
        anchors.top: parent.top
        anchors.topMargin: root.screen.topInset + 12
        anchors.horizontalCenter: parent.horizontalCenter
        fullScreen: root.screen.isFullScreen
        transitioning: root.screen.transitioning
        usingLocalComputer: root.screen.usingLocalComputer
        sourceAvailable: root.screen.sourceAvailable
        sourceHelp: root.screen.sourceHelp
        settingsItems: root.screen.menuItems
        onToggleSource: root.screen.toggleSource()
        onReturnLocal: root.screen.returnLocal()
        onToggleFullScreen: root.screen.toggleFullScreen()
        onResume: root.screen.resume()
        onEnd: root.screen.end()
        onSettingsItem: (id) => root.screen.triggerMenu(id)
    }

    // A sheet shown while its flag is set; closing it clears the flag.
    component SessionSheet: Dialog {
        id: sheet
        property string flag
        property bool shown: root.screen[flag]
        modal: true
        anchors.centerIn: parent
        padding: 20
        closePolicy: Popup.CloseOnEscape
        onShownChanged: {
            if (shown && !visible) open()
            else if (!shown && visible) close()
        }
        Component.onCompleted: if (shown) open()
        onClosed: if (root.screen[flag]) root.screen[flag] = false
    }
    // A sheet whose content is not here: a plain dialog that closes.
    component EmptySheet: SessionSheet {
        id: empty
        width: 380
        contentItem: RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: empty.objectName + ".close"
                text: L.t("닫기")
                onClicked: empty.close()
            }
        }
    }

    // A settings sheet over the viewer: made afresh (its model too) each time it opens.
    component ViewerSheet: SessionSheet {
        id: viewerSheet
        property string kind
        property url source
        padding: 0
        // The keys go to the sheet while it is open (its Return is "완료").
        focus: true
        contentItem: Loader {
            active: viewerSheet.shown
            focus: true
            sourceComponent: FocusScope {
                id: holder
                readonly property QtObject model: root.screen.makeSheetModel(viewerSheet.kind, holder)
                focus: true
                Loader {
                    focus: true
                    Component.onCompleted: setSource(viewerSheet.source, { model: holder.model })
                }
                Connections {
                    target: holder.model
                    function onCloseRequested() { viewerSheet.close() }
                }
            }
        }
    }

    // In this order: unlock, file copy-paste, keyboard and mouse, monitors, screen and quality.
    EmptySheet {
        objectName: "mac.remote.sheet.unlock"
        flag: "showingUnlockSettings"
        // With a connected Mac the quick-unlock sheet opens in its own window instead.
        shown: root.screen.showingUnlockSettings && !root.screen.hasConnectedMac
    }
    // With the labs switch off the sheet stays an empty one.
    EmptySheet {
        objectName: "mac.remote.sheet.files"
        flag: "showingWindowsFiles"
        shown: root.screen.showingWindowsFiles && !root.screen.filePaste
    }
    ViewerSheet {
        objectName: "mac.remote.sheet.filePanel"
        flag: "showingWindowsFiles"
        kind: "files"
        shown: root.screen.showingWindowsFiles && root.screen.filePaste
        source: Qt.resolvedUrl("controls/MacClipboardFiles.qml")
        contentWidth: 520
        contentHeight: 420
    }
    ViewerSheet {
        objectName: "mac.remote.sheet.input"
        flag: "showingInputSettings"
        kind: "input"
        source: Qt.resolvedUrl("controls/DesktopInputSettings.qml")
        contentWidth: 620
        contentHeight: 620
    }
    DesktopMonitorSelection {
        id: monitors
        readonly property bool shown: root.screen.showingMonitors
        displays: root.screen.monitors
        available: root.screen.monitorsAvailable
        onShownChanged: {
            if (shown && !visible) open()
            else if (!shown && visible) close()
        }
        onTapped: (id) => { if (root.screen.tapMonitor(id)) monitors.close() }
        onClosed: if (root.screen.showingMonitors) root.screen.showingMonitors = false
    }
    ViewerSheet {
        objectName: "mac.remote.sheet.display"
        flag: "showingDisplaySettings"
        kind: "display"
        source: Qt.resolvedUrl("controls/MacRemoteDisplaySettings.qml")
        contentWidth: 560
        contentHeight: 640
    }

    // The notice banner.
    NeutralGlass {
        objectName: "mac.remote.notice"
        visible: root.screen.noticeText !== ""
        anchors.top: parent.top
        anchors.topMargin: 72
        anchors.horizontalCenter: parent.horizontalCenter
        radius: 10
        padding: 12
        contentItem: Label {
            text: root.screen.noticeText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }
}
