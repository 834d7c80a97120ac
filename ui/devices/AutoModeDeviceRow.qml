import QtQuick

// A row of the priority list: a drag handle and the exclusion eye.
DeviceRowView {
    id: root

    signal toggleExcluded()

    leading: "dragHandle"
    isHidden: excludedFlag
    property bool excludedFlag: false
    onToggle: root.toggleExcluded()
}
