import QtQuick
import QtQuick.Controls
import Kestrella.Components

// One option of a combo box's list. The keyboard focus stays on the combo
// box while its list is open, so a reader would hear nothing as Up and
// Down move the highlight: the highlighted option reads focused and
// selected, and says so as it becomes highlighted.
MenuItem {
    id: option

    // The combo box whose list this is, the option's index and the name a
    // reader speaks.
    property ComboBox comboBox: null
    required property int index
    property string spokenName: option.text

    readonly property bool chosen: !!option.comboBox && option.comboBox.currentIndex === option.index
    readonly property bool listOpen: !!option.comboBox && option.comboBox.popup.visible

    width: ListView.view ? ListView.view.width : implicitWidth
    font.weight: option.chosen ? Font.DemiBold : Font.Normal
    highlighted: !!option.comboBox && option.comboBox.highlightedIndex === option.index
    hoverEnabled: !!option.comboBox && option.comboBox.hoverEnabled

    Accessible.role: Accessible.MenuItem
    Accessible.name: option.spokenName
    Accessible.checkable: true
    Accessible.checked: option.chosen
    Accessible.selectable: true
    Accessible.selected: option.highlighted && option.listOpen
    Accessible.focused: option.highlighted && option.listOpen

    // Once each time it becomes the highlighted option of the open list.
    property bool announced: false
    function announce() {
        if (!option.highlighted || !option.listOpen) {
            option.announced = false
            return
        }
        if (option.announced)
            return
        option.announced = true
        Assistive.announceFocus(option)
    }
    onHighlightedChanged: option.announce()
    onListOpenChanged: option.announce()
    // The list's options are made as it first opens.
    Component.onCompleted: option.announce()
}
