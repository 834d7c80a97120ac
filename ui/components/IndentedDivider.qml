import QtQuick

// The standard divider line, inset by `leading` from the leading edge and
// running to the trailing edge.
Item {
    id: root

    property real leading: 0

    implicitHeight: 1

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        objectName: "line"
        x: root.leading
        width: Math.max(0, root.width - root.leading)
        height: 1
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
    }
}
