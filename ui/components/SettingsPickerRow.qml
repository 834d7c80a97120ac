pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Kestrella.Components

// A row with a pop-up menu of `width` points. `options` is a list of
// {text, value}; the item whose value equals `selection` shows as chosen
// (none when no item matches). Only the user's choice is reported.
SettingsControlRow {
    id: root

    property var options: []
    property var selection
    property real menuWidth: 140

    signal activated(var value)

    function indexOfSelection() {
        for (let i = 0; i < root.options.length; ++i) {
            if (root.options[i].value === root.selection)
                return i
        }
        return -1
    }

    ComboBox {
        id: pickerBox
        objectName: "menu"
        width: root.menuWidth
        implicitHeight: 26
        model: root.options
        textRole: "text"
        currentIndex: root.indexOfSelection()
        // The list opens below the box (above when there is no room), not
        // over it: an option under the pointer that opened it would take
        // the highlight from the current one.
        popup.y: pickerBox.height
        Accessible.name: root.label
        // The chosen option, spoken after the name.
        Accessible.description: pickerBox.displayText
        // The list opens as a desktop's combo box opens it: Alt+Down (or
        // Space) from the keyboard, the press action for an assistive tool.
        // The press takes the focus as a click does: the box then keeps the
        // keys while its list is open, and Escape closes the list only.
        Accessible.onPressAction: {
            pickerBox.forceActiveFocus(Qt.MouseFocusReason)
            pickerBox.popup.open()
        }
        Keys.onPressed: event => {
            if ((event.key === Qt.Key_Down || event.key === Qt.Key_Up) && (event.modifiers & Qt.AltModifier)) {
                pickerBox.popup.open()
                event.accepted = true
            }
        }
        delegate: ListOption {
            id: option
            required property var modelData
            comboBox: pickerBox
            text: option.modelData.text
        }
        // The text field the style shows the choice in is not for typing: a
        // reader would announce an editable combo box. The choice is the
        // combo box's own description.
        Component.onCompleted: {
            if (pickerBox.contentItem)
                pickerBox.contentItem.Accessible.ignored = true
        }
        onActivated: index => {
            root.activated(root.options[index].value)
            pickerBox.currentIndex = Qt.binding(() => root.indexOfSelection())
        }
    }
}
