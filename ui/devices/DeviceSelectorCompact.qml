import QtQuick
import QtQuick.Controls
import Kestrella.Components
import Kestrella.Devices

// The output-device selector of the main panel, in one of three states:
// "Loading driver..." while the virtual device is awaited; "No devices"
// with a way to the device settings; or the device menu. The loading
// triggers belong to the second and third states (one Loader), so they stop
// when the first one shows.
Item {
    id: root
    objectName: "deviceSelectorCompact"

    // The app-wide state (KestrellaState).
    property var appState: null
    readonly property alias viewModel: selectorModel
    readonly property bool connected: root.appState ? root.appState.isConnected : false
    readonly property bool waiting: root.appState ? root.appState.isWaitingForDevice : false
    implicitWidth: root.waiting ? waitingRow.implicitWidth : branch.implicitWidth
    implicitHeight: 22

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
    readonly property color warning: "#f0900a"

    DeviceSelectorViewModel {
        id: selectorModel
        appState: root.appState
    }

    Row {
        id: waitingRow
        objectName: "waitingRow"
        anchors.centerIn: parent
        visible: root.waiting
        spacing: 6
        ActivityIndicator {
            anchors.verticalCenter: parent.verticalCenter
            running: waitingRow.visible
            implicitWidth: 14
            implicitHeight: 14
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Loading driver..."
            font.pixelSize: 11
            color: root.secondary
        }
    }

    Loader {
        id: branch
        objectName: "selectorBranch"
        anchors.centerIn: parent
        active: !root.waiting
        sourceComponent: branchComponent
    }

    // Qt 6.4's Loader and Instantiator cannot create components bound to
    // this file (ComponentBehavior: Bound), so the branch and the menu's
    // items reach the file's objects through their context.
    // qmllint disable unqualified
    Component {
        id: branchComponent

        Item {
            id: branchItem
            readonly property bool empty: selectorModel.availableDevices.count === 0
            implicitWidth: branchItem.empty ? noDevices.implicitWidth : menuButton.implicitWidth
            implicitHeight: branchItem.empty ? noDevices.implicitHeight : menuButton.implicitHeight

            // The row lies at the bottom of the panel: the menu opens above
            // its button, centred on it, so that neither the button nor a
            // second click lands on an item.
            function openMenu() {
                devicesMenu.open();
            }

            // The loading triggers: the branch coming into view, the row
            // becoming connected (a connection, or a state that arrives
            // already connected, as the panel's loader gives it), the device
            // pushes' counter and a device that went away or came back; each
            // loads only while connected.
            Component.onCompleted: if (root.connected) selectorModel.loadDevices()
            Component.onDestruction: selectorModel.cancelRetry()
            Connections {
                target: root
                function onConnectedChanged() { if (root.connected) selectorModel.loadDevices() }
            }
            Connections {
                target: root.appState
                function onDeviceChangeCounterChanged() { if (root.connected) selectorModel.loadDevices() }
                function onUnavailableDeviceUidChanged() { if (root.connected) selectorModel.loadDevices() }
            }

            HoverHighlight {
                id: noDevices
                objectName: "noDevicesButton"
                anchors.centerIn: parent
                visible: branchItem.empty
                cornerRadius: 6
                horizontalPadding: 8
                verticalPadding: 4
                highlightEnabled: true
                focusable: true
                onKeyActivated: selectorModel.openDeviceSettings()
                Accessible.role: Accessible.Button
                Accessible.ignored: !visible
                Accessible.name: "No devices available"
                Accessible.description: "Opens the device settings"
                function accessiblePressAction() { selectorModel.openDeviceSettings() }

                Row {
                    spacing: 4
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 11
                        height: 11
                        name: "exclamationmark.triangle.fill"
                        color: root.warning
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "No devices"
                        font.pixelSize: 12
                        color: root.warning
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "–"
                        font.pixelSize: 10
                        color: root.secondary
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Manage Devices"
                        font.pixelSize: 12
                        color: palette.highlight
                    }
                }
                TapHandler {
                    onTapped: selectorModel.openDeviceSettings()
                }
            }

            HoverHighlight {
                id: menuButton
                objectName: "deviceMenuButton"
                anchors.centerIn: parent
                visible: !branchItem.empty
                enabled: root.connected
                cornerRadius: 6
                horizontalPadding: 8
                verticalPadding: 4
                highlightEnabled: root.connected
                // Spoken through the element below: a menu button whose value
                // is the current device. It takes the keyboard focus for the
                // button, so that the focused element is the named one.
                Accessible.ignored: true
                focusOwner: menuAccessible
                readonly property string accessibleValue: selectorModel.currentDeviceName

                ToolTip {
                    objectName: "deviceToolTip"
                    visible: menuButton.isHovering && !devicesMenu.visible
                    delay: 500
                    contentItem: Text {
                        text: "Output device: " + selectorModel.currentDeviceName
                              + (selectorModel.isCurrentDeviceStale ? " (reconnecting)" : "")
                        textFormat: Text.PlainText
                        color: palette.windowText
                    }
                    background: Rectangle {
                        color: palette.window
                        border.width: 1
                        border.color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.25)
                        radius: 4
                    }
                }

                Row {
                    id: label
                    objectName: "menuLabel"
                    spacing: 4
                    readonly property bool unavailable: selectorModel.isCurrentDeviceUnavailable
                    readonly property bool stale: selectorModel.isCurrentDeviceStale
                    Symbol {
                        objectName: "currentIcon"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 12
                        height: 12
                        name: label.unavailable ? "exclamationmark.triangle.fill" : selectorModel.currentDeviceIcon
                        color: label.unavailable ? root.warning : palette.windowText
                    }
                    Text {
                        objectName: "currentName"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, 240)
                        text: selectorModel.currentDeviceName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: label.unavailable ? root.warning : label.stale ? root.secondary : palette.windowText
                    }
                    // The last device the daemon named, kept while the
                    // connection is being made again.
                    Text {
                        objectName: "staleHint"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: label.stale && !label.unavailable
                        text: "(reconnecting…)"
                        font.pixelSize: 10
                        color: root.secondary
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: label.unavailable
                        text: "–"
                        font.pixelSize: 10
                        color: root.secondary
                    }
                    Text {
                        objectName: "manageHint"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: label.unavailable
                        text: "Manage Devices"
                        font.pixelSize: 10
                        color: palette.highlight
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 8
                        height: 8
                        name: "chevron.down"
                        color: root.secondary
                        Accessible.ignored: true
                    }
                }
                TapHandler {
                    onTapped: branchItem.openMenu()
                }
                AccessibleControl {
                    id: menuAccessible
                    objectName: "deviceMenuAccessible"
                    anchors.fill: parent
                    role: Accessible.ButtonMenu
                    // Makes it an element of the tree; what it says is its own.
                    Accessible.role: Accessible.ButtonMenu
                    name: "Output device"
                    description: "Choose the output device"
                    value: selectorModel.isCurrentDeviceStale ? selectorModel.currentDeviceName + " (reconnecting)"
                                                               : selectorModel.currentDeviceName
                    activeFocusOnTab: root.connected && menuButton.visible
                    Keys.onPressed: (event) => {
                        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                            menuAccessible.press();
                            event.accepted = true;
                        }
                    }
                    Accessible.ignored: !visible
                    onPressed: branchItem.openMenu()
                }
            }

            PanelMenu {
                id: devicesMenu
                objectName: "deviceMenu"
                parent: menuButton
                width: 260
                x: (menuButton.width - devicesMenu.width) / 2
                y: -devicesMenu.height - 4

                Instantiator {
                    model: selectorModel.availableDevices
                    delegate: PanelMenuItem {
                        id: entry
                        required property string uid
                        required property string name
                        required property string symbolName
                        objectName: "device-" + entry.uid
                        text: entry.name
                        symbol: entry.symbolName
                        // The current entry is found by name, not by uid.
                        current: entry.name === selectorModel.currentDeviceName
                        onTriggered: selectorModel.selectDevice(entry.uid)
                    }
                    onObjectAdded: (index, object) => devicesMenu.insertItem(index, object as MenuItem)
                    onObjectRemoved: (index, object) => devicesMenu.removeItem(object as MenuItem)
                }
                MenuSeparator {}
                PanelMenuItem {
                    objectName: "manageDevicesItem"
                    text: "Manage Devices..."
                    symbol: "slider.horizontal.3"
                    onTriggered: selectorModel.openDeviceSettings()
                }
            }
        }
    }
    // qmllint enable unqualified
}
