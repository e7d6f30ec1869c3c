import QtQuick
import Qt5Compat.GraphicalEffects

// A monochrome icon drawn in `color`: where the picture is opaque the colour shows. Square: width and
// height follow each other.
Rectangle {
    id: root
    property url source
    width: height
    height: width
    color: "transparent"
    layer.enabled: true
    layer.effect: OpacityMask {
        maskSource: Image {
            width: root.width
            height: root.height
            source: root.source
            sourceSize: Qt.size(root.width, root.height)
            fillMode: Image.PreserveAspectFit
        }
    }
}
