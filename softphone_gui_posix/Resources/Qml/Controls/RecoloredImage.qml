import QtQuick
import Qt5Compat.GraphicalEffects

// A monochrome icon drawn in `color`: where the picture is opaque the colour shows. Square: width and
// height follow each other. Qt Quick's software renderer runs no shader effects: there the picture is
// drawn as it is.
Rectangle {
    id: root
    property url source
    readonly property bool recolours: GraphicsInfo.api !== GraphicsInfo.Software
    width: height
    height: width
    color: "transparent"
    layer.enabled: recolours
    layer.effect: OpacityMask {
        maskSource: Image {
            width: root.width
            height: root.height
            source: root.source
            sourceSize: Qt.size(root.width, root.height)
            fillMode: Image.PreserveAspectFit
        }
    }
    Image {
        anchors.fill: parent
        visible: !root.recolours
        source: root.source
        sourceSize: Qt.size(root.width, root.height)
        fillMode: Image.PreserveAspectFit
    }
}
