import QtQuick
import QtQuick.Controls
import Kestrella.Components

// The power button that makes the virtual device the system's default
// output or gives it back. Everything it decides comes from the toggle
// model; it only shows it and presses it.
HoverHighlight {
    id: root
    objectName: "enableDisableButton"

    property var toggleVM: null
    property var appState: null

    readonly property bool connected: root.appState ? root.appState.isConnected : false
    readonly property bool isDefault: root.appState ? root.appState.isKestrellaDefault : false
    readonly property bool canToggle: root.toggleVM ? root.toggleVM.canToggle : false
    readonly property string iconName: root.isDefault ? "power.circle.fill" : "power.circle"
    readonly property color iconColor: !root.connected ? root.secondary
                                       : root.isHovering ? palette.windowText
                                       : root.isDefault ? palette.highlight : root.secondary

    cornerRadius: 6
    horizontalPadding: 4
    verticalPadding: 4
    highlightEnabled: root.canToggle
    enabled: root.canToggle
    // Spoken through the element below, which also reads disabled while
    // the button is, and takes the keyboard focus for it: the element that
    // has the focus is the one a reader names.
    Accessible.ignored: true
    focusOwner: spoken
    readonly property alias accessible: spoken

    SystemPalette { id: palette }

    ToolTip.visible: root.isHovering
    ToolTip.delay: 500
    ToolTip.text: root.toggleVM ? root.toggleVM.buttonTitle : ""
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    Item {
        width: 20
        height: 20
        Symbol {
            objectName: "powerSymbol"
            anchors.centerIn: parent
            width: 16
            height: 16
            name: root.iconName
            color: root.iconColor
        }
        MouseArea {
            anchors.fill: parent
            enabled: root.canToggle
            onClicked: root.toggleVM.press()
        }
    }
    AccessibleControl {
        id: spoken
        objectName: "powerAccessible"
        anchors.fill: parent
        role: Accessible.Button
        // Makes it an element of the tree; what it says is its own.
        Accessible.role: Accessible.Button
        activeFocusOnTab: root.canToggle && spoken.visible
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                spoken.press();
                event.accepted = true;
            }
        }
        // A hidden button (the panel's spare one) is no element of the tree.
        Accessible.ignored: !spoken.visible
        name: root.toggleVM ? root.toggleVM.buttonTitle : ""
        onPressed: if (root.canToggle) root.toggleVM.press()
    }
}
