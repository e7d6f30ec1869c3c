import QtQuick

// A column that folds into one row of `heightInCompactMode` when its children do not fit.
Item {
    id: root
    required property int heightInCompactMode
    default property alias content: grid.data
    property alias spacing: grid.spacing
    property int horizontalItemAlignment: Grid.AlignHCenter
    property int verticalItemAlignment: Grid.AlignVCenter
    property alias enableAutoAnimation: moveTransition.enabled
    readonly property bool compact: state === "compact"

    function fitsInColumn() {
        return grid.childrenRect.height <= root.height || root.height === 0;
    }

    implicitWidth: grid.implicitWidth
    implicitHeight: compact ? heightInCompactMode : grid.implicitHeight

    Grid {
        id: grid
        anchors.fill: parent
        spacing: 10
        columns: root.compact ? Math.max(1, grid.children.length) : 1
        horizontalItemAlignment: root.horizontalItemAlignment
        verticalItemAlignment: root.verticalItemAlignment
        move: Transition {
            id: moveTransition
            NumberAnimation { properties: "x,y"; duration: 150 }
        }
    }
    states: State { name: "compact" }
}
