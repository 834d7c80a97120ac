pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import Kestrella.Components

// The "Devices" page: whether the daemon manages the system output, virtual
// devices, the sample rate, the switching strategy with its Bluetooth wait,
// and the known devices to order, hide, exclude or choose. Every value
// belongs to the two models; only the user's gestures call them (a toggle
// toggled, a menu item activated, a stepper or row button pressed, a drag
// dropped), so a load or a push never sends anything back.
ScrollView {
    id: root

    // The app state (its deviceChangeCounter), the settings model and the
    // device list model (SettingsViewModel, DeviceManagementViewModel).
    property QtObject appState
    property var settingsVM
    property var devicesVM

    readonly property bool isAuto: !!root.settingsVM && root.settingsVM.deviceSwitchingStrategy === "auto"
    readonly property bool loadingPrefs: !!root.settingsVM && root.settingsVM.isLoadingAudioPrefs
    // A failed choice of the sample rate is said under its menu, the
    // others on the error line at the end of the page.
    readonly property bool sampleRateFailed: !!root.settingsVM && root.settingsVM.errorMessage.length > 0
                                             && root.settingsVM.errorSource === "sampleRate"
    readonly property string errorLine: {
        if (!!root.settingsVM && root.settingsVM.errorMessage.length > 0 && !root.sampleRateFailed)
            return root.settingsVM.errorMessage
        if (root.devicesVM && root.devicesVM.errorMessage.length > 0)
            return root.devicesVM.errorMessage
        return ""
    }
    readonly property int deviceCount: root.devicesVM ? root.devicesVM.count : 0
    readonly property bool devicesLoading: root.devicesVM ? root.devicesVM.isLoading : false
    // The device list's height while it was last shown. A reload (after
    // every hide or show) puts the loading row in the list's place at this
    // height, so the page neither shrinks nor scrolls and each row comes
    // back under the pointer where it was.
    property real heldListHeight: 0
    readonly property real shownListHeight: priorityList.visible ? priorityList.height
                                          : manualList.visible ? manualList.height : 0
    onShownListHeightChanged: {
        if (!root.devicesLoading && root.shownListHeight > 0)
            root.heldListHeight = root.shownListHeight
    }
    onIsAutoChanged: root.heldListHeight = 0

    implicitWidth: 520
    implicitHeight: 640
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    background: Rectangle {
        color: palette.window
    }

    // Each time the page comes to the front it asks afresh: changes made
    // while another tab was in front are not followed (the handlers below
    // act only while the page is shown).
    property bool shown: false
    function followVisibility() {
        if (root.visible === root.shown)
            return
        root.shown = root.visible
        if (!root.shown)
            return
        if (root.settingsVM)
            root.settingsVM.startLoad()
        if (root.devicesVM)
            root.devicesVM.loadDevices()
    }
    onVisibleChanged: root.followVisibility()
    Component.onCompleted: root.followVisibility()

    Connections {
        target: root.settingsVM
        enabled: root.visible
        function onPrioritiesInitialized() {
            root.devicesVM.loadDevices()
        }
    }
    Connections {
        target: root.appState
        enabled: root.visible
        function onDeviceChangeCounterChanged() {
            root.devicesVM.loadDevices()
        }
    }

    ColumnLayout {
        width: root.availableWidth - 40
        x: 20
        y: 20
        spacing: 20

        SettingsSection {
            objectName: "outputSection"
            title: "Output Device"
            Layout.fillWidth: true

            SettingsToggleRow {
                objectName: "autoManageRow"
                label: "Auto-manage output device"
                description: "Set Kestrella as default on launch, restore selected device on quit"
                isLoading: root.loadingPrefs
                checked: !!root.settingsVM && root.settingsVM.autoManageOutputDevice
                onToggled: checked => root.settingsVM.chooseAutoManageOutputDevice(checked)
            }
            IndentedDivider {
                objectName: "activateDivider"
                Layout.fillWidth: true
                leading: 16
                visible: !!root.settingsVM && !root.settingsVM.autoManageOutputDevice
            }
            RowLayout {
                objectName: "activateRow"
                visible: !!root.settingsVM && !root.settingsVM.autoManageOutputDevice
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 10
                Layout.bottomMargin: 10
                spacing: 12
                PushButton {
                    objectName: "activateButton"
                    text: "Activate Kestrella"
                    highlighted: true
                    implicitHeight: 26
                    onClicked: root.settingsVM.activate()
                }
                PushButton {
                    objectName: "soundSettingsButton"
                    text: "Sound Settings..."
                    implicitHeight: 26
                    onClicked: root.settingsVM.openSoundSettings()
                }
            }
            IndentedDivider {
                Layout.fillWidth: true
                leading: 16
            }
            SettingsToggleRow {
                objectName: "allowVirtualRow"
                label: "Allow virtual devices"
                description: "Include software audio devices in the device list"
                isLoading: root.loadingPrefs
                checked: !!root.settingsVM && root.settingsVM.allowVirtualDevices
                onToggled: checked => {
                    root.settingsVM.chooseAllowVirtualDevices(checked)
                    root.devicesVM.loadDevices()
                }
            }
            IndentedDivider {
                Layout.fillWidth: true
                leading: 16
            }
            SampleRatePickerRow {
                objectName: "sampleRateRow"
                label: "Sample rate"
                description: !!root.settingsVM && root.settingsVM.nativeSampleRate
                             ? "Some apps may need restart when device or sample rate changes"
                             : "Some apps may need restart after changes"
                isLoading: root.loadingPrefs
                selection: !root.settingsVM || root.settingsVM.nativeSampleRate ? 0 : root.settingsVM.sampleRate
                onChosen: rate => root.settingsVM.chooseSampleRate(rate)
            }
            // Why the rate chosen above does not stand. A reader is told of
            // it as it shows (an alert); a repeated failure shows it again.
            Text {
                objectName: "sampleRateError"
                visible: root.sampleRateFailed
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 10
                text: root.sampleRateFailed ? root.settingsVM.errorMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 10
                color: palette.window.hslLightness < 0.5 ? "#ff6961" : "#d70015"
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }

        SettingsSection {
            objectName: "switchingSection"
            title: "Device Switching"
            Layout.fillWidth: true

            SettingsPickerRow {
                objectName: "strategyRow"
                label: "Switching strategy"
                description: root.isAuto ? "Use your device priority list"
                           : !!root.settingsVM && root.settingsVM.deviceSwitchingStrategy === "manual"
                             ? "Only switch when you choose" : (Qt.platform.os === "osx" ? "Follow macOS system output" : "Follow system output")
                isLoading: root.loadingPrefs
                menuWidth: 140
                options: [{ text: "System Default", value: "follow_system" },
                          { text: "Priority-Based", value: "auto" },
                          { text: "Manual", value: "manual" }]
                selection: root.settingsVM ? root.settingsVM.deviceSwitchingStrategy : "follow_system"
                onActivated: value => root.settingsVM.chooseDeviceSwitchingStrategy(value)
            }
            IndentedDivider {
                Layout.fillWidth: true
                leading: 16
                visible: root.isAuto
            }
            SettingsStepperRow {
                objectName: "graceRow"
                visible: root.isAuto
                label: "Bluetooth reconnection wait"
                description: "Wait before switching when Bluetooth disconnects"
                isLoading: root.loadingPrefs
                suffix: "s"
                from: 0
                to: 30
                value: root.settingsVM ? root.settingsVM.bluetoothGracePeriod : "0"
                canIncrease: !!root.settingsVM && root.settingsVM.canStepBluetoothGracePeriod(1)
                canDecrease: !!root.settingsVM && root.settingsVM.canStepBluetoothGracePeriod(-1)
                onStepped: direction => root.settingsVM.stepBluetoothGracePeriod(direction)
            }
        }

        SettingsSection {
            objectName: "deviceSection"
            title: root.isAuto ? "Device Priorities" : "Output Devices"
            Layout.fillWidth: true

            Text {
                objectName: "deviceSectionText"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 10
                Layout.bottomMargin: 6
                text: root.isAuto ? "Drag to reorder. Excluded devices won't be used for automatic switching."
                                  : "Select output device. Hidden devices won't appear in the dropdown."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 10
                color: root.secondary
            }
            IndentedDivider {
                Layout.fillWidth: true
                leading: 16
            }

            RowLayout {
                objectName: "loadingRow"
                visible: root.devicesLoading
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.bottomMargin: 20
                Layout.minimumHeight: Math.max(0, root.heldListHeight - 40)
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    running: root.devicesLoading
                    implicitWidth: 18
                    implicitHeight: 18
                }
                Text {
                    text: "Loading..."
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: root.secondary
                }
                Item { Layout.fillWidth: true }
            }

            // Centred by anchors: the card's width, the symbol over the text.
            Item {
                objectName: "emptyRow"
                visible: !root.devicesLoading && root.deviceCount === 0
                Layout.fillWidth: true
                implicitHeight: emptyColumn.implicitHeight + 40
                Column {
                    id: emptyColumn
                    anchors.centerIn: parent
                    spacing: 4
                    Symbol {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 22
                        height: 22
                        name: "hifispeaker.2"
                        color: root.secondary
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "No devices found"
                        textFormat: Text.PlainText
                        font.pixelSize: 10
                        color: root.secondary
                    }
                }
            }

            ListView {
                id: priorityList
                objectName: "priorityList"
                visible: !root.devicesLoading && root.deviceCount > 0 && root.isAuto
                Layout.fillWidth: true
                Layout.preferredHeight: root.deviceCount * 52
                interactive: false
                model: DelegateModel {
                    id: visualModel
                    model: root.isAuto ? root.devicesVM : null
                    delegate: Item {
                        id: slot
                        required property int index
                        required property string deviceId
                        required property string name
                        required property string iconName
                        required property string lastUsedText
                        required property bool isCurrentlyAvailable
                        required property bool excluded
                        readonly property int visualIndex: DelegateModel.itemsIndex
                        width: priorityList.width
                        height: 52

                        AutoModeDeviceRow {
                            id: autoRow
                            objectName: "autoRow_" + slot.deviceId
                            width: slot.width - 32
                            height: 36
                            x: 16
                            y: 8
                            deviceId: slot.deviceId
                            name: slot.name
                            iconName: slot.iconName
                            lastUsedText: slot.lastUsedText
                            isCurrentlyAvailable: slot.isCurrentlyAvailable
                            excludedFlag: slot.excluded
                            onToggleExcluded: root.devicesVM.toggleExcludedAt(slot.index)
                            Drag.active: dragger.active
                            Drag.source: slot
                            Drag.hotSpot.y: 18
                            DragHandler {
                                id: dragger
                                target: autoRow
                                xAxis.enabled: false
                                grabPermissions: PointerHandler.CanTakeOverFromAnything
                                onActiveChanged: {
                                    if (active)
                                        return
                                    autoRow.x = 16
                                    autoRow.y = 8
                                    const from = slot.index
                                    const to = slot.visualIndex
                                    if (from === to)
                                        return
                                    // The visual order goes back; the model's
                                    // move then reorders the rows for good.
                                    visualModel.items.move(to, from)
                                    root.devicesVM.moveDevices([from], to > from ? to + 1 : to)
                                }
                            }
                        }
                        DropArea {
                            anchors.fill: parent
                            onEntered: drag => {
                                const source = drag.source as Item
                                if (source && source !== slot)
                                    visualModel.items.move(source.visualIndex, slot.visualIndex)
                            }
                        }
                        IndentedDivider {
                            width: slot.width
                            anchors.bottom: parent.bottom
                            leading: 16
                            visible: slot.visualIndex < root.deviceCount - 1
                        }
                    }
                }
            }

            ColumnLayout {
                id: manualList
                objectName: "manualList"
                visible: !root.devicesLoading && root.deviceCount > 0 && !root.isAuto
                Layout.fillWidth: true
                spacing: 0
                Repeater {
                    model: root.isAuto ? null : root.devicesVM
                    delegate: ColumnLayout {
                        id: manualSlot
                        required property int index
                        required property string deviceId
                        required property string name
                        required property string iconName
                        required property string lastUsedText
                        required property bool isCurrentlyAvailable
                        required property bool excluded
                        Layout.fillWidth: true
                        spacing: 0
                        IndentedDivider {
                            objectName: "rowDivider_" + manualSlot.index
                            Layout.fillWidth: true
                            leading: 52
                            visible: manualSlot.index > 0
                        }
                        ManualModeDeviceRow {
                            objectName: "manualRow_" + manualSlot.deviceId
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            Layout.rightMargin: 16
                            Layout.topMargin: 8
                            Layout.bottomMargin: 8
                            deviceId: manualSlot.deviceId
                            name: manualSlot.name
                            iconName: manualSlot.iconName
                            lastUsedText: manualSlot.lastUsedText
                            isCurrentlyAvailable: manualSlot.isCurrentlyAvailable
                            excludedFlag: manualSlot.excluded
                            isSelected: root.devicesVM.selectedDeviceUid.length > 0
                                        && root.devicesVM.selectedDeviceUid === manualSlot.deviceId
                            onSelect: root.devicesVM.selectDeviceAt(manualSlot.index)
                            onToggleHidden: root.devicesVM.toggleExcludedAt(manualSlot.index)
                        }
                    }
                }
            }
        }

        Text {
            objectName: "errorLine"
            visible: root.errorLine.length > 0
            Layout.fillWidth: true
            text: root.errorLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 10
            color: "#d70015"
        }

        Item {
            implicitHeight: 20
        }
    }
}
