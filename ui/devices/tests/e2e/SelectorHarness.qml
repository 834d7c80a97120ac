import QtQuick
import Kestrella.Devices

// The device row at the foot of a panel-sized area, as the main panel
// places it, so its menu opens above it.
Rectangle {
    id: root

    property var appState: null
    readonly property alias row: deviceRow

    width: 520
    height: 240
    color: palette.window

    SystemPalette { id: palette }

    DeviceSelectorRow {
        id: deviceRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        appState: root.appState
    }
}
