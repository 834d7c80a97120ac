pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Kestrella.Components
import Kestrella.Devices

// The sample-rate row: the seven options (from C++), 0 for following the
// output device. A rate in no option leaves no item chosen.
SettingsControlRow {
    id: root

    property int selection: 0

    signal chosen(int rate)

    ComboBox {
        id: rateMenu
        objectName: "menu"
        width: 180
        implicitHeight: 26
        model: SampleRateMenu.options
        textRole: "menuTitle"
        currentIndex: SampleRateMenu.indexOf(root.selection)
        // The list opens below the box (above when there is no room), not
        // over it: an option under the pointer that opened it would take
        // the highlight from the current one.
        popup.y: rateMenu.height
        Accessible.name: root.label
        // The chosen option, spoken after the name.
        Accessible.description: rateMenu.displayText
        // The list opens as a desktop's combo box opens it: Alt+Down (or
        // Space) from the keyboard, the press action for an assistive tool.
        // The press takes the focus as a click does: the box then keeps the
        // keys while its list is open, and Escape closes the list only.
        Accessible.onPressAction: {
            rateMenu.forceActiveFocus(Qt.MouseFocusReason)
            rateMenu.popup.open()
        }
        Keys.onPressed: event => {
            if ((event.key === Qt.Key_Down || event.key === Qt.Key_Up) && (event.modifiers & Qt.AltModifier)) {
                rateMenu.popup.open()
                event.accepted = true
            }
        }
        // Each item says its own label ("Follow output device, matches
        // output device sample rate", "48 kHz (recommended)").
        delegate: ListOption {
            id: option
            required property var modelData
            comboBox: rateMenu
            text: option.modelData.menuTitle
            spokenName: option.modelData.accessibilityLabel
        }
        // The text field the style shows the choice in is not for typing: a
        // reader would announce an editable combo box. The choice is the
        // combo box's own description.
        Component.onCompleted: {
            if (rateMenu.contentItem)
                rateMenu.contentItem.Accessible.ignored = true
        }
        onActivated: index => {
            root.chosen(SampleRateMenu.options[index].rate)
            rateMenu.currentIndex = Qt.binding(() => SampleRateMenu.indexOf(root.selection))
        }
    }
}
