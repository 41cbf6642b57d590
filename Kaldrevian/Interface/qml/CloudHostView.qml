import QtQuick
import QtQuick.Layouts
import Zorvik.Interface

// The account section as the agent window's account page holds it.
ColumnLayout {
    id: host
    objectName: "agent.cloudHost"
    required property QtObject account
    spacing: 12

    CloudAccountView {
        account: host.account
        Layout.fillWidth: true
    }
}
