pragma ComponentBehavior: Bound
import QtQuick

// A small indeterminate progress indicator: eight fading bars turning. It
// draws with plain rectangles, so it shows with every scene-graph backend.
Item {
    id: root

    property bool running: true
    property color color: palette.windowText

    implicitWidth: 16
    implicitHeight: 16
    Accessible.role: Accessible.Indicator
    Accessible.ignored: !root.visible
    Accessible.name: "In progress"

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Item {
        id: wheel
        anchors.centerIn: parent
        width: Math.min(root.width, root.height)
        height: width

        Repeater {
            model: 8
            delegate: Rectangle {
                id: bar
                required property int index
                x: wheel.width / 2 - bar.width / 2
                y: 0
                width: Math.max(1.5, wheel.width / 8)
                height: wheel.height * 0.3
                radius: bar.width / 2
                color: root.color
                opacity: 0.2 + 0.8 * bar.index / 7
                transform: Rotation {
                    origin.x: bar.width / 2
                    origin.y: wheel.height / 2
                    angle: bar.index * 45
                }
            }
        }

        RotationAnimator on rotation {
            running: root.running && root.visible
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
