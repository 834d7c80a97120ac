import QtQuick
import QtQuick.Controls

// A row with a switch. `checked` follows the model; only the user's
// toggle is reported (toggled), never a change the model made.
SettingsControlRow {
    id: root

    property bool checked: false
    // What the switch does, spoken after its name; empty: the row's
    // description.
    property string hint

    signal toggled(bool checked)

    SystemPalette {
        id: switchPalette
        colorGroup: SystemPalette.Active
    }

    Switch {
        id: toggle
        objectName: "switch"
        checked: root.checked
        padding: 0
        implicitWidth: 32
        implicitHeight: 18
        // A pill with a round knob, the same in every style: the style's own
        // indicator drew as a thin bar without a visible knob at this size.
        indicator: Rectangle {
            implicitWidth: 32
            implicitHeight: 18
            x: toggle.leftPadding
            y: (toggle.height - height) / 2
            radius: height / 2
            opacity: toggle.enabled ? 1.0 : 0.5
            color: toggle.checked ? switchPalette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.3)
            border.width: 1
            border.color: toggle.checked ? switchPalette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.45)

            // The keyboard focus, drawn round the pill.
            Rectangle {
                objectName: "focusRing"
                anchors.fill: parent
                anchors.margins: -3
                radius: height / 2
                visible: toggle.visualFocus
                color: "transparent"
                border.width: 2
                border.color: switchPalette.highlight
            }

            Rectangle {
                objectName: "knob"
                width: parent.height - 4
                height: width
                radius: width / 2
                y: 2
                x: toggle.checked ? parent.width - width - 2 : 2
                color: "white"
                border.width: 1
                border.color: Qt.rgba(0, 0, 0, 0.15)
            }
        }
        contentItem: Item {}
        // A check box with its checked state for assistive tools, which a
        // reader speaks itself: the description only says what it does.
        Accessible.role: Accessible.CheckBox
        Accessible.name: root.label
        Accessible.checkable: true
        Accessible.checked: toggle.checked
        Accessible.description: root.hint.length > 0 ? root.hint : root.description
        // Voice control and switch access toggle it through its actions: the
        // same change and report as a click (the button's own press action
        // would only report a click, without toggling).
        Accessible.onToggleAction: toggle.toggleByUser()
        Accessible.onPressAction: toggle.toggleByUser()
        function toggleByUser() {
            if (!toggle.enabled)
                return
            toggle.toggle()
            toggle.toggled()
        }
        onToggled: {
            root.toggled(toggle.checked)
            // Back to following the model, whatever it decides.
            toggle.checked = Qt.binding(() => root.checked)
        }
    }
}
