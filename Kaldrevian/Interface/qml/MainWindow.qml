import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The main window: its content is chosen again on every change of the
// application's state (install guide, start-up indicator, first-run view or
// agent window).
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    required property QtObject app
    required property QtObject agent
    required property QtObject updater
    required property QtObject approval
    required property QtObject agentView
    // The diagnostics and support objects, once a model exists.
    property QtObject details: null
    // The setup views' object (launch at login, file access).
    property QtObject setup: null

    title: L.t("Zorvik")
    width: 960
    height: 680
    minimumWidth: 800
    minimumHeight: 580 + (menuBar ? menuBar.height : 0)
    visible: true

    SystemPalette { id: system; colorGroup: SystemPalette.Active }

    // This desktop has no global application menu: the command lives here,
    // and the tray item's rows too when the desktop has no tray.
    menuBar: MenuBar {
        objectName: "app.menuBar"
        Menu {
            id: applicationMenu
            objectName: "app.menu"
            title: "Zorvik"
            MenuItem {
                objectName: "app.checkForUpdates"
                text: L.t("업데이트 확인…")
                enabled: window.app.checkForUpdatesEnabled
                onTriggered: window.updater.checkForUpdates()
            }
            Instantiator {
                model: window.app.trayUsed ? [] : window.app.menuRows
                delegate: MenuItem {
                    required property var modelData
                    required property int index
                    objectName: "app.menuRow." + index
                    text: modelData.text
                    enabled: modelData.enabled
                    checkable: modelData.kind === "toggle"
                    checked: modelData.checked
                    onTriggered: window.app.triggerMenuRow(index)
                }
                onObjectAdded: (index, object) => applicationMenu.insertItem(index + 1, object)
                onObjectRemoved: (index, object) => applicationMenu.removeItem(object)
            }
        }
    }

    Item {
        id: frame
        objectName: "app.frame"
        anchors.fill: parent
        // Tinted with the desktop's highlight colour.
        palette.highlight: system.highlight

        Loader {
            id: content
            objectName: "app.content"
            anchors.centerIn: parent
            width: Math.max(800, parent.width)
            height: Math.max(580, parent.height)
            sourceComponent: {
                switch (window.app.content) {
                case "installGuide": return installGuide
                case "starting": return starting
                case "agentView": return agentContent
                // The setup views' object comes with the model, in the same refresh.
                case "firstSetup": return window.setup !== null ? firstSetupContent : emptyContent
                default: return modelContent
                }
            }
        }
    }

    RevokeConfirmDialog { app: window.app }

    Component {
        id: installGuide
        InstallGuide { onOpenApplications: window.app.openApplications() }
    }
    Component {
        id: starting
        StartingView { onAppeared: window.app.startIfNeeded() }
    }
    Component {
        id: agentContent
        AgentView {
            view: window.agentView
            approval: window.approval
            details: window.details
            setup: window.setup
            Component.onCompleted: window.app.modelContentShown()
        }
    }
    Component { id: emptyContent; Item {} }
    // The first-run flow while the record is active.
    Component {
        id: firstSetupContent
        MacFirstSetupView {
            id: flowView
            flow: window.setup.makeFirstSetupFlow(flowView)
            setup: window.setup
            Component.onCompleted: window.app.modelContentShown()
        }
    }
    // Without the setup views' object: a place that says the flow is not here; the information and
    // diagnostics page is its second tab.
    Component {
        id: modelContent
        Item {
            TabBar {
                id: pages
                objectName: "app.pages"
                width: parent.width
                visible: window.details !== null
                TabButton { objectName: "app.pages.home"; text: L.t("홈") }
                TabButton { objectName: "app.pages.details"; text: L.t("정보·진단") }
            }
            StackLayout {
                anchors.top: pages.visible ? pages.bottom : parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                currentIndex: pages.currentIndex
                StandInPage {
                    status: window.agent.status
                    homeStatus: window.agent.homeStatusText
                    homeSetupCompleted: window.app.homeSetupCompleted
                    details: window.details
                    Component.onCompleted: window.app.modelContentShown()
                }
                Loader {
                    active: window.details !== null
                    sourceComponent: InfoDiagnosticsPage { details: window.details }
                }
            }
        }
    }
}
