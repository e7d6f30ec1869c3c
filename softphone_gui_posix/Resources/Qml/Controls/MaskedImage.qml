import QtQuick
import Qt5Compat.GraphicalEffects

// An image cut to `maskItem` (a circle for a square image unless another item is given). Qt Quick's
// software renderer runs no shader effects: there the image is shown uncut.
Image {
    id: root
    property Item maskItem: Rectangle {
        width: root.width
        height: root.height
        radius: root.width
        visible: false
    }
    fillMode: Image.PreserveAspectFit
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
    layer.effect: OpacityMask {
        maskSource: root.maskItem
    }
}
