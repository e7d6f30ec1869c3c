import QtQuick
import QtQuick.Controls.Basic

ToolTip {
    id: root
    opacity: visible ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 100 } }
    background: Rectangle {
        color: desktopth_color_bg_main
        radius: 4
        border.width: 0.5
        border.color: desktopth_color_base_tertiary
    }
    contentItem: Text {
        text: root.text
        color: desktopth_color_base_primary
        font.pixelSize: pt(12)
        wrapMode: Text.WordWrap
    }
}
