import QtQuick
import QtQuick.Controls

// A row with a switch. `checked` follows the model; only the user's
// toggle is reported (toggled), never a change the model made.
SettingsControlRow {
    id: root

    property bool checked: false
    // Empty: "Double-tap to toggle".
    property string hint

    signal toggled(bool checked)

    Switch {
        id: toggle
        objectName: "switch"
        checked: root.checked
        scale: 0.8
        Accessible.name: root.label
        Accessible.description: root.hint.length > 0 ? root.hint : "Double-tap to toggle"
        readonly property string accessibleValue: root.checked ? "On" : "Off"
        onToggled: {
            root.toggled(toggle.checked)
            // Back to following the model, whatever it decides.
            toggle.checked = Qt.binding(() => root.checked)
        }
    }
}
