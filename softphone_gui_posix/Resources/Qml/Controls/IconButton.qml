import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic

Button {
    id: root
    property url iconSource
    property string toolTipText
    property color iconColor: desktopth_color_text_detail_headings
    property color hoverColor: desktopth_color_base_primary_focus
    Layout.preferredWidth: 48
    Layout.preferredHeight: 34
    padding: 8
    hoverEnabled: enabled
    background: Rectangle {
        radius: 6
        color: root.hovered ? root.hoverColor : desktopth_color_bg_input
    }
    contentItem: Item {
        RecoloredImage {
            anchors.centerIn: parent
            width: 16
            height: 16
            source: root.iconSource
            color: root.hovered ? desktopth_color_text_button : root.iconColor
        }
    }
    ThemedToolTip {
        x: root.width
        y: root.height
        delay: 1000
        text: root.toolTipText
        visible: root.hovered && root.toolTipText !== ""
    }
}
