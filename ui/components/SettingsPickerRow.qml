import QtQuick
import QtQuick.Controls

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
        id: menu
        objectName: "menu"
        width: root.menuWidth
        implicitHeight: 26
        model: root.options
        textRole: "text"
        currentIndex: root.indexOfSelection()
        Accessible.name: root.label
        // The chosen option, spoken after the name.
        Accessible.description: menu.displayText
        // The list opens as a desktop's combo box opens it: Alt+Down (or
        // Space) from the keyboard, the press action for an assistive tool.
        Accessible.onPressAction: menu.popup.open()
        Keys.onPressed: event => {
            if ((event.key === Qt.Key_Down || event.key === Qt.Key_Up) && (event.modifiers & Qt.AltModifier)) {
                menu.popup.open()
                event.accepted = true
            }
        }
        onActivated: index => {
            root.activated(root.options[index].value)
            menu.currentIndex = Qt.binding(() => root.indexOfSelection())
        }
    }
}
