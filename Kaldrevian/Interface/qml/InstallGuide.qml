import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// Asks the user to install the application before it runs.
Rectangle {
    id: guide
    objectName: "agent.installGuide"
    signal openApplications()
    color: palette.window
    implicitWidth: stack.implicitWidth + 72
    implicitHeight: stack.implicitHeight + 72

    ColumnLayout {
        id: stack
        objectName: "agent.installGuide.stack"
        anchors.centerIn: parent
        width: Math.min(560, guide.width - 72)
        spacing: 20

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Image {
                source: "qrc:/Zorvik/Interface/resources/arrow-down-app.svg"
                sourceSize: Qt.size(24, 24)
                Layout.alignment: Qt.AlignTop
            }
            Label {
                objectName: "agent.installGuide.title"
                text: L.t("응용 프로그램 폴더에 설치해 주세요")
                font.pixelSize: 22
                font.bold: true
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Label {
            objectName: "agent.installGuide.steps"
            text: L.t("1. Zorvik을 응용 프로그램 폴더로 옮겨 주세요.\n2. 옮긴 Zorvik을 열고 권한과 기능 준비를 마쳐 주세요.\n3. 연결할 기기와 같은 Apple 계정으로 로그인하세요.")
            font.pixelSize: 14
            color: Qt.darker(palette.windowText, 0.6)
            wrapMode: Text.Wrap
            lineHeight: 1.15
            Layout.fillWidth: true
        }
        Button {
            objectName: "agent.installGuide.openApplications"
            text: L.t("응용 프로그램 폴더 열기")
            highlighted: true
            onClicked: guide.openApplications()
        }
    }
}
