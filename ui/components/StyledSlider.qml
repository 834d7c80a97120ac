import QtQuick
import Kestrella.Components

// The volume slider: a thin capsule track, the filled part, an optional
// marker at unity gain, a white thumb and a percentage tooltip while it is
// dragged. Geometry, drag, snapping and the accessibility element are the
// SliderControl's; only a gesture emits moved, editingChanged or
// accessibilityAdjusted, a value written from outside only moves the thumb.
SliderControl {
    id: root

    implicitWidth: 120
    Accessible.role: Accessible.Slider
    // Hidden (a closed pop-out or panel), it is no element of the tree.
    Accessible.ignored: !root.visible
    Accessible.name: root.accessibilityLabelText

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    // The separator colour: the text colour, faint.
    readonly property color separatorColor: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                    palette.windowText.b, Environment.dark ? 0.14 : 0.12)
    // The secondary text colour (55 % of the text) at 40 %.
    readonly property color mutedFill: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                               palette.windowText.b, 0.55 * 0.4)
    readonly property bool hoverFeedback: root.hovered && !root.compact
    readonly property color baseFill: root.accentColor.valid ? root.accentColor : palette.highlight

    Rectangle {
        objectName: "track"
        x: root.thumbDiameter / 2
        width: Math.max(0, root.width - root.thumbDiameter)
        height: root.trackHeight
        anchors.verticalCenter: parent.verticalCenter
        radius: height / 2
        color: root.separatorColor
        opacity: root.hoverFeedback ? 0.8 : 1.0
    }

    Rectangle {
        objectName: "fill"
        x: root.thumbDiameter / 2
        width: Math.max(0, root.thumbX)
        height: root.trackHeight
        anchors.verticalCenter: parent.verticalCenter
        radius: height / 2
        color: root.muted ? root.mutedFill : root.baseFill
        opacity: !root.muted && root.hoverFeedback ? 0.9 : 1.0
    }

    Rectangle {
        objectName: "unityMarker"
        visible: root.unityMarkerVisible
        width: 2
        height: root.trackHeight + 8
        x: root.unityX - width / 2
        anchors.verticalCenter: parent.verticalCenter
        radius: 1
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.25)
    }

    Rectangle {
        objectName: "thumb"
        width: root.thumbDiameter
        height: root.thumbDiameter
        x: root.thumbX - width / 2
        anchors.verticalCenter: parent.verticalCenter
        radius: width / 2
        color: "white"
        // The thin rim keeps the white thumb visible on a light track.
        border.width: 0.5
        border.color: Qt.rgba(0, 0, 0, 0.25)
    }

    // The keyboard focus: a ring around the control.
    Rectangle {
        objectName: "focusRing"
        visible: root.activeFocus
        anchors.fill: parent
        anchors.margins: -2
        radius: height / 2
        antialiasing: true
        color: "transparent"
        border.width: 2
        border.color: palette.highlight
    }

    Item {
        objectName: "tooltip"
        visible: root.dragging
        z: 1
        x: root.thumbXPosition - 18
        y: root.tooltipOffsetY
        width: tooltipText.implicitWidth + 12
        height: tooltipText.implicitHeight + 4

        VisualEffectBackground {
            anchors.fill: parent
            material: VisualEffectBackground.ToolTip
            blendingMode: VisualEffectBackground.WithinWindow
            cornerRadius: 4
        }
        Text {
            textFormat: Text.PlainText
            id: tooltipText
            anchors.centerIn: parent
            text: root.tooltipText
            font.pixelSize: 10
            color: palette.windowText
        }
    }
}
