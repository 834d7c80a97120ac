import QtQuick
import Kestrella.Components

// A translucent material behind content. With reduced transparency an
// opaque window-background fill of the same radius takes its place; with
// increased contrast a 1-point border in the primary colour at 30 %
// opacity lies over the content.
Item {
    id: root

    property int material: VisualEffectBackground.HudWindow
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

    VisualEffectBackground {
        objectName: "material"
        anchors.fill: parent
        visible: !root.reduceTransparency
        material: root.material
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

    Rectangle {
        objectName: "border"
        anchors.fill: parent
        visible: root.increaseContrast
        radius: root.cornerRadius
        antialiasing: true
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.3)
    }
}
