import QtQuick
import Kestrella.Components
import Kestrella.Devices

// The main panel's device row: the master volume button (hovering it pops
// out the master slider) at the left edge, the output-device selector in
// the middle and the power button of the virtual device at the right edge.
GlassMaterial {
    id: root
    objectName: "deviceSelectorRow"

    // The app-wide state (KestrellaState).
    property var appState: null
    property real rowHeight: 22
    readonly property alias selector: compact
    readonly property alias volumeRow: volumeRow
    readonly property var volumeVM: volumeRow.volumeVM
    readonly property bool connected: root.appState ? root.appState.isConnected : false
    readonly property bool masterMute: root.appState ? root.appState.masterMute : false
    readonly property bool expanded: root.volumeVM ? root.volumeVM.isExpanded : false

    material: VisualEffectBackground.Sidebar
    cornerRadius: 0
    implicitWidth: 550
    implicitHeight: root.rowHeight + 16

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    MasterVolumeRowModel {
        id: volumeRow
        appState: root.appState
    }

    Component.onCompleted: volumeRow.rowShown()
    Component.onDestruction: if (root.volumeVM) root.volumeVM.cancelTasks()

    Item {
        anchors.fill: parent
        anchors.margins: 8

        DeviceSelectorCompact {
            id: compact
            anchors.centerIn: parent
            appState: root.appState
        }

        // The button and, while it shows, its pop-out at the button's
        // trailing edge: one hover area, so the pointer can move from the
        // button onto the slider. The slider is an element of its own that
        // takes hover events, so the area counts it in; the pop-out stays
        // while a drag of its slider lasts, wherever the pointer goes.
        Item {
            id: masterArea
            objectName: "masterVolumeArea"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: root.expanded ? popOut.x + popOut.width : masterButton.width
            height: 36
            z: 1

            readonly property bool pointerInside: masterHover.hovered || masterSlider.hovered || masterSlider.dragging
            // The keyboard's way in: Up or Down on the button opens the
            // pop-out with the slider focused; the pop-out stays while the
            // slider has the focus, wherever the pointer is.
            readonly property bool keyboardInside: masterSlider.activeFocus
            onPointerInsideChanged: {
                if (!root.volumeVM)
                    return;
                if (masterArea.pointerInside) {
                    if (!root.expanded)
                        root.volumeVM.expand();
                } else {
                    // Leaving one part and entering the other come as two
                    // changes of one pointer event: decide once both are in.
                    settleCheck.restart();
                }
            }
            Timer {
                id: settleCheck
                interval: 0
                onTriggered: masterArea.settle()
            }
            function settle() {
                if (!masterArea.pointerInside && !masterArea.keyboardInside && root.volumeVM)
                    root.volumeVM.collapse();
            }
            onKeyboardInsideChanged: if (!masterArea.keyboardInside) settleCheck.restart()
            function openByKeys() {
                if (!root.volumeVM || !root.connected)
                    return;
                if (!root.expanded)
                    root.volumeVM.expand();
                masterSlider.forceActiveFocus(Qt.OtherFocusReason);
            }
            // Escape: closed, whatever the pointer does, and the focus back
            // on the button.
            function closeByKeys() {
                masterButton.forceActiveFocus(Qt.OtherFocusReason);
                if (root.volumeVM)
                    root.volumeVM.collapse();
            }

            HoverHandler {
                id: masterHover
            }

            HoverHighlight {
                id: masterButton
                objectName: "masterVolumeButton"
                width: 36
                height: 36
                cornerRadius: 6
                horizontalPadding: 0
                verticalPadding: 0
                highlightEnabled: root.connected
                enabled: root.connected
                focusable: true
                onKeyActivated: if (root.volumeVM) root.volumeVM.toggleMute()
                Keys.onUpPressed: masterArea.openByKeys()
                Keys.onDownPressed: masterArea.openByKeys()
                // A toggle, checked while muted, which a reader hears change
                // (a check box: Qt 6.4's bridge has no toggle button).
                Accessible.role: Accessible.CheckBox
                Accessible.name: root.masterMute ? "Master volume muted" : "Master volume"
                Accessible.checkable: true
                Accessible.checked: root.masterMute
                Accessible.description: "Up or Down Arrow opens the Master Volume slider"
                // The role offers the toggle and the press; both mute.
                function accessibleToggleAction() { if (enabled && root.volumeVM) root.volumeVM.toggleMute() }
                function accessiblePressAction() { if (enabled && root.volumeVM) root.volumeVM.toggleMute() }

                Rectangle {
                    width: 36
                    height: 36
                    radius: 6
                    color: root.expanded ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
                                         : "transparent"
                    Symbol {
                        objectName: "masterSymbol"
                        anchors.centerIn: parent
                        width: 16
                        height: 16
                        name: root.volumeVM ? root.volumeVM.iconName : "speaker.wave.2.fill"
                        color: root.masterMute ? root.secondary : palette.windowText
                    }
                }
                TapHandler {
                    onTapped: if (root.volumeVM) root.volumeVM.toggleMute()
                }
            }

            // The pop-out: fades (and grows from its leading edge unless
            // motion is reduced) at the button's trailing edge while it is
            // expanded: the slider 100 wide with 8 on each side, as tall as
            // the button.
            GlassMaterial {
                id: popOut
                objectName: "masterPopOut"
                material: VisualEffectBackground.Menu
                cornerRadius: 6
                x: masterButton.width
                y: 0
                width: 116
                height: 36
                // Shown at once when it opens, so that the slider can take
                // the focus before the fade has begun.
                visible: root.expanded || opacity > 0
                opacity: root.expanded ? 1 : 0
                scale: root.expanded || Environment.reduceMotion ? 1 : 0.9
                transformOrigin: Item.Left
                Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                Behavior on scale { NumberAnimation { duration: Environment.reduceMotion ? 0 : 150; easing.type: Easing.InOutQuad } }

                StyledSlider {
                    id: masterSlider
                    objectName: "masterSlider"
                    x: 8
                    width: 100
                    height: 36
                    from: 0
                    to: 1
                    stepSize: 0.01
                    compact: true
                    muted: root.masterMute
                    showUnityMarker: false
                    accessibilityLabelText: "Master Volume"
                    value: root.volumeVM ? root.volumeVM.sliderValue : 0
                    onMoved: (v) => {
                        root.volumeVM.sliderValue = v
                        root.volumeVM.setVolume(v)
                    }
                    onAccessibilityAdjusted: (v) => root.volumeVM.sliderValue = v
                    onEditingChanged: (editing) => volumeRow.editingChanged(editing)
                    // Reached by the button's arrows, not by Tab.
                    activeFocusOnTab: false
                    Keys.onEscapePressed: masterArea.closeByKeys()
                }
            }
        }

        EnableDisableButton {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            toggleVM: volumeRow.toggleVM
            appState: root.appState
        }
    }
}
