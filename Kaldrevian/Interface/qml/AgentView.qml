import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The host agent's window content: the sidebar of four pages beside the page
// shown, and the approval sheet of a waiting code request.
Item {
    id: root
    objectName: "agent.view"
    required property QtObject view
    required property QtObject approval
    // The diagnostics and support objects; none without them.
    property QtObject details: null
    // The setup views' object; none without a model.
    property QtObject setup: null

    SplitView {
        id: split
        objectName: "agent.split"
        anchors.fill: parent
        orientation: Qt.Horizontal

        AgentSidebar {
            objectName: "agent.sidebar"
            view: root.view
            SplitView.minimumWidth: 180
            SplitView.preferredWidth: 212
            SplitView.maximumWidth: 280
        }

        ScrollView {
            id: detail
            objectName: "agent.detail"
            SplitView.fillWidth: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            contentWidth: availableWidth
            contentHeight: container.implicitHeight + 52
            background: Rectangle { color: palette.window }

            ColumnLayout {
                id: container
                objectName: "agent.page"
                x: 28
                y: 26
                width: Math.max(0, Math.min(760, detail.availableWidth - 56))
                spacing: 20

                // The detail column's navigation title.
                Label {
                    objectName: "agent.pageTitle"
                    text: root.view.pageTitle
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
                    Layout.fillWidth: true
                }
                HomePage {
                    view: root.view
                    details: root.details
                    setup: root.setup
                    visible: root.view.page === "home"
                    Layout.fillWidth: true
                }
                // The other pages are made while shown: their embedded views refresh when they appear.
                Loader {
                    active: root.view.page === "account"
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: AccountPage { view: root.view }
                }
                Loader {
                    active: root.view.page === "settings"
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: SettingsPage { view: root.view; setup: root.setup }
                }
                Loader {
                    active: root.view.page === "details"
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: DetailsPage { view: root.view; details: root.details }
                }
            }
        }
    }

    ApprovalSheet { approval: root.approval }

    // The remote-display settings sheet without a session: the choices go to
    // the application's viewer and are kept for the next session. Made afresh
    // (its model too) each time it opens.
    Dialog {
        id: remoteDisplaySettings
        objectName: "agent.remoteDisplaySettings"
        parent: Overlay.overlay
        modal: true
        padding: 0
        width: 560
        height: 640
        anchors.centerIn: parent
        visible: root.view.showingRemoteDisplaySettings
        onClosed: root.view.showingRemoteDisplaySettings = false
        contentItem: Loader {
            active: remoteDisplaySettings.visible
            focus: true
            sourceComponent: FocusScope {
                id: holder
                readonly property QtObject model: root.view.makeDisplaySettingsModel(holder)
                focus: true
                Loader {
                    anchors.fill: parent
                    focus: true
                    active: holder.model !== null
                    Component.onCompleted: setSource(Qt.resolvedUrl("controls/MacRemoteDisplaySettings.qml"), { model: holder.model })
                }
                Connections {
                    target: holder.model
                    function onCloseRequested() { remoteDisplaySettings.close() }
                }
            }
        }
    }

    Component.onCompleted: view.appeared()
    Component.onDestruction: view.disappeared()
}
