import QtQuick
import QtQuick.Controls.Basic

Control {
    id: root
    property string text
    property bool flat: false
    property bool pressed: mouseArea.pressed
    property color color: flat ? desktopth_color_bg_main : desktopth_color_base_primary
    property color textColor: flat ? desktopth_color_base_primary : desktopth_color_text_button
    property color textColorHovered: Qt.darker(textColor, 1.3)
    property color textColorDisabled: Qt.lighter(textColor, 1.5)
    property color iconColor: textColor
    property color iconColorHovered: textColorHovered
    property alias icon: iconImage
    signal clicked()

    readonly property color currentTextColor: !enabled ? textColorDisabled : (hovered ? textColorHovered : textColor)
    readonly property color currentIconColor: !enabled ? textColorDisabled : (hovered ? iconColorHovered : iconColor)

    clip: true
    hoverEnabled: true
    topPadding: Qt.platform.os === "windows" ? 10 : 12
    bottomPadding: topPadding
    leftPadding: 8
    rightPadding: 8
    spacing: 10
    font.family: globalFont
    font.pixelSize: 20
    font.bold: true

    implicitWidth: leftPadding + rightPadding + measure.implicitWidth + iconBox.width + spacing
    implicitHeight: topPadding + bottomPadding + Math.max(label.implicitHeight, iconImage.implicitHeight)

    Text { id: measure; visible: false; text: root.text; font: root.font }

    background: Rectangle {
        radius: 6
        color: root.color
        visible: !root.flat
    }
    contentItem: Row {
        spacing: root.spacing
        Item {
            id: iconBox
            width: measure.implicitHeight + (Qt.platform.os === "windows" ? 5 : 8)
            height: width
            anchors.verticalCenter: parent.verticalCenter
            RecoloredImage {
                id: iconImage
                height: iconBox.height
                color: root.currentIconColor
                scale: root.pressed ? 0.85 : 1.0
            }
        }
        Text {
            id: label
            text: root.text
            font: root.font
            color: root.currentTextColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        id: mouseArea
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
