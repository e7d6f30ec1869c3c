import QtQuick
import QtQuick.Controls.Basic

Button {
    id: root
    property color borderColor: desktopth_color_base_primary
    property color hoverFillColor: desktopth_color_base_primary_focus
    property color textColor: desktopth_color_base_primary
    property color textColorHovered: desktopth_color_text_button
    property int buttonRadius: 5
    clip: true
    hoverEnabled: enabled
    leftPadding: 14
    rightPadding: 14
    topPadding: 10
    bottomPadding: 10
    background: Rectangle {
        radius: root.buttonRadius
        border.width: 2
        color: root.enabled && root.hovered ? root.hoverFillColor : "transparent"
        border.color: root.enabled && root.hovered ? root.hoverFillColor : root.borderColor
        opacity: root.enabled ? 1.0 : 0.4
    }
    contentItem: Text {
        text: root.text
        color: root.enabled && root.hovered ? root.textColorHovered : root.textColor
        font.family: globalFont
        font.pointSize: pt(17)
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        opacity: root.enabled ? 1.0 : 0.4
    }
}
