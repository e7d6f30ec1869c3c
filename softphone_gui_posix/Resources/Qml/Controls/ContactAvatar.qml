import QtQuick

Item {
    id: root
    property string avatarPath
    property color backgroundColor: "#cccccc"
    property string contactInitials
    property color titleColor: "#000000"
    property string blfColor
    property bool hovered: false
    property bool selected: false
    property bool shouldShowInitials: false
    property int size: 40
    property int fontSize: 50
    property bool showBlfStatus: true
    width: size
    height: size

    MaskedImage {
        id: picture
        width: root.size
        height: root.size
        source: root.avatarPath
        sourceSize: Qt.size(root.size, root.size)
        fillMode: Image.PreserveAspectCrop
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: -1
        visible: !root.shouldShowInitials
    }
    Rectangle {
        id: initials
        anchors.fill: picture
        radius: root.size / 2
        clip: true
        color: root.backgroundColor
        visible: !picture.visible
        Text {
            anchors.fill: parent
            anchors.margins: 0.18 * root.size
            text: root.contactInitials
            color: root.titleColor
            font.family: globalFont
            font.bold: true
            font.pointSize: root.fontSize
            fontSizeMode: Text.Fit
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Rectangle {
        objectName: "blfDot"
        width: 12
        height: 12
        radius: 6
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 1
        color: root.hovered || root.selected ? desktopth_color_bg_detail : desktopth_color_bg_main
        visible: root.showBlfStatus && root.blfColor !== ""
        Rectangle {
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
            color: root.blfColor === "" ? "transparent" : root.blfColor
        }
    }
}
