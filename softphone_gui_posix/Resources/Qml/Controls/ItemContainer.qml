import QtQuick

Item {
    id: root
    property Item containedItem: null
    states: State {
        name: "active"
        when: root.containedItem !== null
        ParentChange { target: root.containedItem; parent: root }
        AnchorChanges {
            target: root.containedItem
            anchors.left: root.left
            anchors.right: root.right
            anchors.top: root.top
            anchors.bottom: root.bottom
        }
    }
}
