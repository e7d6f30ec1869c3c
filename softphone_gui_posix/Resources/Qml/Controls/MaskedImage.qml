import QtQuick
import Qt5Compat.GraphicalEffects

// An image cut to `maskItem` (a circle for a square image unless another item is given).
Image {
    id: root
    property Item maskItem: Rectangle {
        width: root.width
        height: root.height
        radius: root.width
        visible: false
    }
    fillMode: Image.PreserveAspectFit
    layer.enabled: true
    layer.effect: OpacityMask {
        maskSource: root.maskItem
    }
}
