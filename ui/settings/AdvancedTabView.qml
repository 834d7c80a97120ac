import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Settings

// The "Advanced" tab: four maintenance actions on what the daemon keeps
// and the uninstallation, each behind a confirmation. A failure shows in
// the red line under the sections; a later success removes it.
Item {
    id: root
    objectName: "advancedTab"

    // The app-wide state (KestrellaState) and the tab's own settings model
    // (SettingsViewModel: the error line and the uninstallation).
    property var appState: null
    property var settingsVM: null
    readonly property alias actions: maintenance
    readonly property string errorLine: root.settingsVM ? root.settingsVM.errorMessage : ""
    readonly property bool uninstalling: root.settingsVM ? root.settingsVM.isUninstalling : false
    readonly property string uninstallProgress: root.settingsVM ? root.settingsVM.uninstallProgress : ""

    implicitWidth: 500
    implicitHeight: 360

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    MaintenanceActions {
        id: maintenance
        appState: root.appState
        settingsVM: root.settingsVM
    }

    // The alerts stay outside the scrolled content.
    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        background: Rectangle { color: palette.window }

        ColumnLayout {
            width: scroll.availableWidth - 48
            x: 24
            y: 24
            spacing: 24

            SettingsSection {
                title: "App Data"
                Layout.fillWidth: true
                SettingsActionRow {
                    objectName: "resetVolumesRow"
                    label: "Reset App Volumes"
                    description: "Reset all apps to default volume"
                    buttonTitle: "Clear..."
                    isLoading: maintenance.isResettingVolumes
                    onTriggered: resetVolumesAlert.open()
                }
                IndentedDivider { leading: 16; Layout.fillWidth: true }
                SettingsActionRow {
                    objectName: "clearHistoryRow"
                    label: "Clear App History"
                    description: "Remove \"Previously Played\" apps list"
                    buttonTitle: "Clear..."
                    isLoading: maintenance.isClearingHistory
                    onTriggered: clearHistoryAlert.open()
                }
            }

            SettingsSection {
                title: "Device Data"
                Layout.fillWidth: true
                SettingsActionRow {
                    objectName: "resetDeviceSettingsRow"
                    label: "Reset Device Settings"
                    description: "Clear priorities, exclusions, and strategy"
                    buttonTitle: "Clear..."
                    isLoading: maintenance.isResettingDeviceSettings
                    onTriggered: resetDeviceSettingsAlert.open()
                }
                IndentedDivider { leading: 16; Layout.fillWidth: true }
                SettingsActionRow {
                    objectName: "clearKnownDevicesRow"
                    label: "Clear Known Devices"
                    description: "Remove device history catalog"
                    buttonTitle: "Clear..."
                    isLoading: maintenance.isClearingKnownDevices
                    onTriggered: clearKnownDevicesAlert.open()
                }
            }

            SettingsSection {
                title: "Uninstall"
                Layout.fillWidth: true

                Item {
                    objectName: "uninstallRow"
                    Layout.fillWidth: true
                    implicitHeight: uninstallLayout.implicitHeight + 20

                    RowLayout {
                        id: uninstallLayout
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        spacing: 8

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                text: "Remove Kestrella"
                                font.pixelSize: 12
                                color: palette.windowText
                            }
                            Text {
                                objectName: "uninstallDescription"
                                Layout.fillWidth: true
                                text: root.uninstallProgress.length > 0 ? root.uninstallProgress
                                                                        : (Qt.platform.os === "osx" ? "Use this instead of dragging to trash"
                                                                                                    : "Use this instead of deleting the application")
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 10
                                color: root.secondary
                            }
                        }
                        ActivityIndicator {
                            objectName: "uninstallIndicator"
                            visible: root.uninstalling
                            running: visible
                            implicitWidth: 18
                            implicitHeight: 18
                        }
                        PushButton {
                            objectName: "uninstallButton"
                            visible: !root.uninstalling
                            text: "Uninstall..."
                            implicitHeight: 26
                            onClicked: uninstallAlert.open()
                        }
                    }
                }
            }

            Text {
                objectName: "errorLine"
                visible: root.errorLine.length > 0
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                text: root.errorLine
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 10
                color: "#d70015"
            }

            Item { implicitHeight: 24 }
        }
    }

    ConfirmationDialog {
        id: resetVolumesAlert
        objectName: "resetVolumesAlert"
        title: "Reset App Volumes?"
        message: "This will reset all apps to 100% volume and unmute them."
        destructiveText: "Reset"
        onConfirmed: maintenance.run("resetVolumes")
    }
    ConfirmationDialog {
        id: clearHistoryAlert
        objectName: "clearHistoryAlert"
        title: "Clear App History?"
        message: "This will remove all apps from \"Previously Played\". Apps will reappear when they play audio."
        destructiveText: "Clear"
        onConfirmed: maintenance.run("clearHistory")
    }
    ConfirmationDialog {
        id: resetDeviceSettingsAlert
        objectName: "resetDeviceSettingsAlert"
        title: "Reset Device Settings?"
        message: "This will clear all device priorities, exclusions, and reset the switching strategy to default."
        destructiveText: "Reset"
        onConfirmed: maintenance.run("resetDeviceSettings")
    }
    ConfirmationDialog {
        id: clearKnownDevicesAlert
        objectName: "clearKnownDevicesAlert"
        title: "Clear Known Devices?"
        message: "This will remove all device history. Devices will be re-discovered when they connect."
        destructiveText: "Clear"
        onConfirmed: maintenance.run("clearKnownDevices")
    }
    ConfirmationDialog {
        id: uninstallAlert
        objectName: "uninstallAlert"
        title: "Uninstall Kestrella?"
        message: "This will remove the audio driver, daemon, and all settings. You'll need to enter your password."
        destructiveText: "Uninstall"
        onConfirmed: root.settingsVM.uninstall()
    }

    // The end of a successful uninstallation: the application quits once
    // it is dismissed.
    Dialog {
        id: completeAlert
        objectName: "uninstallCompleteAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(360, parent ? parent.width - 40 : 360)
        modal: true
        closePolicy: Popup.NoAutoClose
        title: "Uninstall Complete"
        // The dialog takes the keyboard focus as it opens, on its "OK".
        focus: true
        contentItem: Text {
            text: "Kestrella has been removed. The app will now quit."
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: palette.windowText
        }
        footer: Item {
            implicitHeight: 48
            PushButton {
                objectName: "okButton"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "OK"
                focus: true
                onClicked: completeAlert.accept()
                // Return and the keypad's Enter press it, as Space does.
                Keys.onReturnPressed: completeAlert.accept()
                Keys.onEnterPressed: completeAlert.accept()
            }
        }
        onAccepted: root.settingsVM.quitAfterUninstall()
    }
    Connections {
        target: root.settingsVM
        function onUninstallCompleted() { completeAlert.open() }
    }
}
