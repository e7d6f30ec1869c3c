import QtQuick
import QtQuick.Controls.Basic

ScrollBar {
    id: root
    property string baseColor: desktopth_color_base_tertiary
    property string hoverColor: desktopth_color_base_tertiary_focus
    policy: ScrollBar.AlwaysOn
    active: true
    orientation: Qt.Vertical
    width: 14
    contentItem: Item {
        implicitWidth: 14
        implicitHeight: 100
        Rectangle {
            width: 8
            height: parent.height
            radius: 4
            anchors.horizontalCenter: parent.horizontalCenter
            color: root.pressed || root.hovered ? root.hoverColor : root.baseColor
        }
    }
}
