import QtQuick

// A row of the selectable list: choosing is possible only for an available
// device that is not hidden; the eye hides or shows it.
DeviceRowView {
    id: root

    property bool excludedFlag: false

    signal toggleHidden()

    leading: "selection"
    isHidden: excludedFlag
    isEnabled: root.isCurrentlyAvailable && !root.excludedFlag
    onToggle: root.toggleHidden()
}
