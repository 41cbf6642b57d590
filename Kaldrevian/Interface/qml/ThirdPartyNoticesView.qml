import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// The open-source licence texts shipped with the application, read each time it is shown.
ScrollView {
    id: notices
    objectName: "agent.notices"
    required property QtObject view
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    contentWidth: availableWidth
    contentHeight: body.implicitHeight + 24
    clip: true
    Accessible.name: L.t("오픈소스 라이선스")

    TextEdit {
        id: body
        objectName: "agent.notices.text"
        x: 12
        y: 12
        width: notices.availableWidth - 24
        text: notices.visible ? notices.view.noticesText() : ""
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        font.pixelSize: 11
        color: palette.windowText
        wrapMode: TextEdit.Wrap
    }
}
