import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The agent window's sidebar: the brand, one row per page (the home row
// marked while a viewer waits), the update entry and the code hint.
Rectangle {
    id: sidebar
    required property QtObject view
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    color: Qt.darker(palette.window, 1.05)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 2

        RowLayout {
            objectName: "agent.sidebar.brand"
            spacing: 10
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            Layout.leftMargin: 6
            Image {
                objectName: "agent.sidebar.brandIcon"
                source: "qrc:/Zorvik/Interface/resources/zorvik.svg"
                sourceSize: Qt.size(72, 72)
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                fillMode: Image.PreserveAspectFit
                smooth: true
                mipmap: true
                Accessible.ignored: true
            }
            Label {
                objectName: "agent.sidebar.brandName"
                text: "Zorvik"
                font.pixelSize: 15
                font.bold: true
            }
        }

        Repeater {
            model: sidebar.view.pages
            delegate: ItemDelegate {
                id: row
                required property var modelData
                objectName: "agent.sidebar." + modelData.caseName
                // A delegate takes no focus of its own; the pages are reached by keyboard too.
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                highlighted: sidebar.view.page === modelData.caseName
                padding: 8
                Accessible.name: modelData.title
                contentItem: RowLayout {
                    spacing: 8
                    Image {
                        source: "image://symbol/" + row.modelData.symbol
                        sourceSize: Qt.size(16, 16)
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                    }
                    Label {
                        objectName: "agent.sidebar." + row.modelData.caseName + ".title"
                        text: row.modelData.title
                        // Crisp at the sidebar's small size.
                        renderType: Text.NativeRendering
                        // The selected row's background is the light palette colour: the
                        // highlighted-text colour (white) would vanish on it.
                        color: palette.windowText
                        font.weight: row.highlighted ? Font.DemiBold : Font.Normal
                        Layout.fillWidth: true
                    }
                    Rectangle {
                        objectName: "agent.sidebar." + row.modelData.caseName + ".dot"
                        visible: row.modelData.caseName === "home" && sidebar.view.state.hasPendingRequests === true
                        width: 8
                        height: 8
                        radius: 4
                        color: "#FF9500"
                        Accessible.role: Accessible.Indicator
                        Accessible.name: L.t("승인 요청 있음")
                    }
                }
                onClicked: sidebar.view.select(modelData.caseName)
            }
        }

        ItemDelegate {
            id: update
            objectName: "agent.sidebarUpdate"
            focusPolicy: Qt.StrongFocus
            visible: sidebar.view.state.update === true
            enabled: sidebar.view.state.updateBusy !== true
            Layout.fillWidth: true
            Layout.topMargin: 12
            padding: 8
            contentItem: RowLayout {
                spacing: 8
                BusyIndicator {
                    objectName: "agent.sidebarUpdate.busy"
                    visible: sidebar.view.state.updateBusy === true
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Image {
                    visible: sidebar.view.state.updateBusy !== true
                    source: "image://symbol/arrow.down.circle"
                    sourceSize: Qt.size(16, 16)
                }
                ColumnLayout {
                    spacing: 3
                    Layout.fillWidth: true
                    Label {
                        objectName: "agent.sidebarUpdate.first"
                        text: sidebar.view.state.updateFirstLine || ""
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "agent.sidebarUpdate.second"
                        text: sidebar.view.state.updateSecondLine || ""
                        font.pixelSize: 11
                        color: sidebar.secondary
                        Layout.fillWidth: true
                    }
                }
            }
            onClicked: sidebar.view.openUpdate()
        }

        RowLayout {
            objectName: "agent.sidebar.codeHint"
            visible: sidebar.view.state.signedIn !== true
            spacing: 6
            Layout.topMargin: 12
            Layout.leftMargin: 8
            Image {
                source: "image://symbol/number"
                sourceSize: Qt.size(14, 14)
            }
            Label {
                objectName: "agent.sidebar.codeHint.text"
                text: L.t("코드로 연결 가능")
                font.pixelSize: 11
                color: sidebar.secondary
            }
        }

        Item { Layout.fillHeight: true }
    }
}
