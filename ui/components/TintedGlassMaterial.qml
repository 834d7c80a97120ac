import QtQuick
import Kestrella.Components

// The glass of a banner, tinted: a faint tint fill, the HUD material (an
// opaque window-background fill with reduced transparency) and, over the
// content, a border in the tint that never takes pointer input: 0.5 point
// at 25 % opacity, or 1 point at 50 % with increased contrast.
Item {
    id: root

    property color tintColor: "#0a84ff"
    property real cornerRadius: 0
    property bool reduceTransparency: Environment.reduceTransparency
    property bool increaseContrast: Environment.increaseContrast
    default property alias content: holder.data

    // The element wraps one view, as a modifier does, and takes its size.
    readonly property Item wrapped: holder.children.length > 0 ? holder.children[0] : null
    implicitWidth: root.wrapped ? root.wrapped.implicitWidth : 0
    implicitHeight: root.wrapped ? root.wrapped.implicitHeight : 0

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        objectName: "tintFill"
        anchors.fill: parent
        radius: root.cornerRadius
        antialiasing: true
        color: Qt.rgba(root.tintColor.r, root.tintColor.g, root.tintColor.b, 0.1)
    }

    VisualEffectBackground {
        objectName: "material"
        anchors.fill: parent
        visible: !root.reduceTransparency
        material: VisualEffectBackground.HudWindow
        blendingMode: VisualEffectBackground.BehindWindow
        cornerRadius: root.cornerRadius
    }

    Rectangle {
        objectName: "opaqueFill"
        anchors.fill: parent
        visible: root.reduceTransparency
        radius: root.cornerRadius
        antialiasing: true
        color: palette.window
    }

    Item {
        id: holder
        anchors.fill: parent
    }

    // A Rectangle takes no pointer input of its own.
    Rectangle {
        objectName: "border"
        anchors.fill: parent
        radius: root.cornerRadius
        antialiasing: true
        color: "transparent"
        border.width: root.increaseContrast ? 1.0 : 0.5
        border.color: Qt.rgba(root.tintColor.r, root.tintColor.g, root.tintColor.b,
                              root.increaseContrast ? 0.5 : 0.25)
    }
}
