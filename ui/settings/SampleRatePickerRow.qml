import QtQuick
import QtQuick.Controls
import Kestrella.Settings

// The sample-rate row: the seven options (from C++), 0 for following the
// output device. A rate in no option leaves no item chosen.
SettingsControlRow {
    id: root

    property int selection: 0

    signal chosen(int rate)

    ComboBox {
        id: menu
        objectName: "menu"
        width: 180
        implicitHeight: 26
        model: SampleRateMenu.options
        textRole: "menuTitle"
        currentIndex: SampleRateMenu.indexOf(root.selection)
        Accessible.name: root.label
        onActivated: index => {
            root.chosen(SampleRateMenu.options[index].rate)
            menu.currentIndex = Qt.binding(() => SampleRateMenu.indexOf(root.selection))
        }
    }
}
