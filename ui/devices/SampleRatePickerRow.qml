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
        Accessible.name: root.label
        // The chosen option, spoken after the name.
        Accessible.description: rateMenu.displayText
        // The list opens as a desktop's combo box opens it: Alt+Down (or
        // Space) from the keyboard, the press action for an assistive tool.
        Accessible.onPressAction: rateMenu.popup.open()
        Keys.onPressed: event => {
            if ((event.key === Qt.Key_Down || event.key === Qt.Key_Up) && (event.modifiers & Qt.AltModifier)) {
                rateMenu.popup.open()
                event.accepted = true
            }
        }
        // Each item says its own label ("Follow output device, matches
        // output device sample rate", "48 kHz (recommended)").
        delegate: MenuItem {
            id: option
            required property var modelData
            required property int index
            readonly property bool chosen: rateMenu.currentIndex === option.index
            width: ListView.view ? ListView.view.width : implicitWidth
            text: option.modelData.menuTitle
            font.weight: option.chosen ? Font.DemiBold : Font.Normal
            highlighted: rateMenu.highlightedIndex === option.index
            hoverEnabled: rateMenu.hoverEnabled
            Accessible.role: Accessible.MenuItem
            Accessible.name: option.modelData.accessibilityLabel
            Accessible.checkable: true
            Accessible.checked: option.chosen
        }
        onActivated: index => {
            root.chosen(SampleRateMenu.options[index].rate)
            rateMenu.currentIndex = Qt.binding(() => SampleRateMenu.indexOf(root.selection))
        }
    }
}
