pragma ComponentBehavior: Bound

import QtQuick
import Kestrella.Components
import Kestrella.MainWindow

// The bulk actions over the main panel's selection: pin or unpin all, mute
// or unmute all, three volume presets, a volume panel with a slider, and
// clearing the selection. The decisions and the sends are the
// SelectionToolbarModel's; every send starts from a click or a drag.
Item {
    id: root

    // The app-wide state (KestrellaState).
    property QtObject appState: null
    readonly property alias model: toolbar

    implicitWidth: 460
    implicitHeight: stack.implicitHeight

    Accessible.role: Accessible.ToolBar
    Accessible.name: "Selection toolbar"

    SelectionToolbarModel {
        id: toolbar
        appState: root.appState
    }

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    // The HUD material; with reduced transparency an opaque control fill of
    // the same radius. (No blur: the software scene graph draws no shader
    // effects, so the material is its translucent fill.)
    VisualEffectBackground {
        objectName: "toolbarMaterial"
        anchors.fill: parent
        visible: !Environment.reduceTransparency
        material: VisualEffectBackground.HudWindow
        blendingMode: VisualEffectBackground.WithinWindow
        cornerRadius: 10
    }
    Rectangle {
        objectName: "toolbarOpaqueFill"
        anchors.fill: parent
        visible: Environment.reduceTransparency
        radius: 10
        antialiasing: true
        color: palette.base
    }

    component ToolbarButton: HoverHighlight {
        id: button
        property string icon: ""
        property string label: ""
        signal activated()
        cornerRadius: 6
        horizontalPadding: 4
        verticalPadding: 4
        focusable: true
        onKeyActivated: button.activated()
        Accessible.role: Accessible.Button
        Accessible.name: button.label
        function accessiblePressAction() { button.activated() }
        Item {
            width: 16
            height: 16
            Symbol {
                anchors.fill: parent
                name: button.icon
                color: palette.windowText
            }
            MouseArea {
                anchors.fill: parent
                onClicked: button.activated()
            }
        }
    }

    component ToolbarDivider: Rectangle {
        width: 1
        height: 16
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.15)
    }

    Column {
        id: stack
        width: parent.width

        Item {
            width: parent.width
            implicitHeight: row.implicitHeight + 16
            height: implicitHeight

            Row {
                id: row
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12

                ToolbarButton {
                    objectName: "pinButton"
                    anchors.verticalCenter: parent.verticalCenter
                    icon: toolbar.allPinned ? "pin.slash" : "pin.fill"
                    label: toolbar.allPinned ? "Unpin all selected" : "Pin all selected"
                    onActivated: toolbar.togglePinned()
                }
                ToolbarButton {
                    objectName: "muteButton"
                    anchors.verticalCenter: parent.verticalCenter
                    icon: toolbar.allMuted ? "speaker.wave.2.fill" : "speaker.slash.fill"
                    label: toolbar.allMuted ? "Unmute all selected" : "Mute all selected"
                    onActivated: toolbar.toggleMuted()
                }
                ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Repeater {
                        model: [0.5, 1.0, 1.5]
                        delegate: HoverHighlight {
                            id: preset
                            required property real modelData
                            readonly property int percent: Math.floor(preset.modelData * 100)
                            objectName: "preset" + preset.percent
                            cornerRadius: 6
                            horizontalPadding: 6
                            verticalPadding: 4
                            focusable: true
                            onKeyActivated: toolbar.applyPreset(preset.modelData)
                            Accessible.role: Accessible.Button
                            Accessible.name: "Set volume to " + preset.percent + " percent"
                            function accessiblePressAction() { toolbar.applyPreset(preset.modelData) }
                            Text {
                                textFormat: Text.PlainText
                                width: Math.max(32, implicitWidth)
                                horizontalAlignment: Text.AlignHCenter
                                text: preset.percent + "%"
                                font.pixelSize: 11
                                color: palette.windowText
                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: toolbar.applyPreset(preset.modelData)
                                }
                            }
                        }
                    }
                }
                ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
                HoverHighlight {
                    id: more
                    objectName: "moreButton"
                    anchors.verticalCenter: parent.verticalCenter
                    cornerRadius: 6
                    horizontalPadding: 6
                    verticalPadding: 4
                    focusable: true
                    onKeyActivated: toolbar.togglePanel()
                    Accessible.role: Accessible.Button
                    Accessible.name: "More options"
                    Accessible.description: toolbar.panelOpen ? "Collapse" : "Expand"
                    function accessiblePressAction() { toolbar.togglePanel() }
                    Item {
                        width: moreRow.implicitWidth
                        height: moreRow.implicitHeight
                        Row {
                            id: moreRow
                            spacing: 2
                            Symbol {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 14
                                height: 14
                                name: "ellipsis"
                                color: root.secondary
                            }
                            Symbol {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 10
                                height: 10
                                name: toolbar.panelOpen ? "chevron.up" : "chevron.down"
                                color: root.secondary
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: toolbar.togglePanel()
                        }
                    }
                }
            }

            ToolbarButton {
                objectName: "clearButton"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                icon: "xmark"
                label: "Clear selection"
                onActivated: toolbar.clearSelection()
            }
        }

        // Opens and closes over 0.2 s, easing in and out, with or without
        // reduced motion: it fades and unrolls from the toolbar row.
        Item {
            id: volumePanel
            objectName: "volumePanel"
            readonly property real fullHeight: panelRow.implicitHeight + 16
            visible: toolbar.panelOpen || volumePanel.height > 0
            width: parent.width
            height: toolbar.panelOpen ? volumePanel.fullHeight : 0
            opacity: toolbar.panelOpen ? 1 : 0
            clip: true
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

            Row {
                id: panelRow
                x: 12
                width: parent.width - 24
                // Moves in from the top edge as the panel unrolls.
                y: 8 - (volumePanel.fullHeight - volumePanel.height)
                spacing: 12

                Text {
                    id: volumeLabel
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Volume"
                    font.pixelSize: 11
                    color: root.secondary
                }
                StyledSlider {
                    id: panelSlider
                    objectName: "panelSlider"
                    anchors.verticalCenter: parent.verticalCenter
                    width: panelRow.width - volumeLabel.width - percentText.width - 24
                    height: 14
                    from: 0
                    to: 2
                    stepSize: 0.01
                    compact: true
                    showUnityMarker: true
                    accessibilityLabelText: "Volume"
                    value: toolbar.volumeSliderValue
                    onMoved: (v) => {
                        toolbar.volumeSliderValue = v;
                        toolbar.sliderMoved(v);
                    }
                    onAccessibilityAdjusted: (v) => {
                        toolbar.volumeSliderValue = v;
                        toolbar.sliderAdjusted(v);
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    id: percentText
                    objectName: "panelPercent"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 40
                    horizontalAlignment: Text.AlignRight
                    text: toolbar.panelPercentText
                    font.pixelSize: 11
                    color: palette.windowText
                }
            }
        }
    }
}
