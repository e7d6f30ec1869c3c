import QtQuick

Rectangle {
    property string emptyText
    property color borderColor: desktopth_color_bg_input
    property color textColor: desktopth_color_text_detail_hint
    implicitHeight: 42
    color: "transparent"
    radius: 6
    border.width: 1
    border.color: borderColor
    opacity: 0.8
    Text {
        anchors.centerIn: parent
        text: parent.emptyText
        color: parent.textColor
        font.family: globalFont
        font.pointSize: pt(12)
        font.bold: true
    }
}
