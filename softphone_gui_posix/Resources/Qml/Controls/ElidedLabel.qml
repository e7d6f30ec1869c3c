import QtQuick
import QtQuick.Controls.Basic

Control {
    id: root
    property string text
    property int horizontalAlignment: Text.AlignLeft
    property int verticalAlignment: visibleLabel.verticalAlignment
    property color color: desktopth_color_text_main_headings
    readonly property real unelidedWidth: measure.implicitWidth
    font.bold: true
    font.family: globalFont
    leftPadding: 0
    rightPadding: 0
    hoverEnabled: true
    implicitWidth: visibleLabel.implicitWidth
    implicitHeight: visibleLabel.implicitHeight
    contentItem: Label {
        id: visibleLabel
        text: root.text
        font: root.font
        color: root.color
        leftPadding: 0
        rightPadding: 8
        elide: Text.ElideRight
        horizontalAlignment: root.horizontalAlignment
    }
    Label {
        id: measure
        visible: false
        text: root.text
        font: root.font
        leftPadding: 0
        rightPadding: 8
    }
    ThemedToolTip {
        text: root.text
        visible: root.unelidedWidth > root.width && root.hovered
    }
}
