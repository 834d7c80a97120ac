import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Settings

// The "General" tab: start-up, menu bar and taskbar, the global shortcut
// and the software-update row (the package manager's upgrade command on
// such installations, else the release check). Every switch writes its
// preference, which stores and applies it.
ScrollView {
    id: root
    objectName: "generalTab"

    // The app-wide state (unused by the content), the preferences
    // (PreferencesManager) and the release checker (UpdateCheckModel).
    property var appState: null
    property var preferences: null
    property var updateChecker: UpdateCheckModel
    // Asked once, as the tab is built.
    readonly property bool homebrew: AboutInfo.isHomebrewInstallation()
    // The desktop's own words for the status item and the task switcher.
    readonly property bool mac: Qt.platform.os === "osx"

    implicitWidth: 500
    implicitHeight: 360
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    background: Rectangle { color: palette.window }

    ColumnLayout {
        width: root.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        // While the preferences cannot be written, a switch shows its new
        // value but the choice would be gone at the next launch: the panel's
        // warning, also here where the choice is made.
        PreferencesBanner {
            Layout.fillWidth: true
            sideMargin: 0
            visible: text.length > 0
            text: root.preferences ? root.preferences.saveWarning : ""
        }

        SettingsSection {
            title: "Startup"
            Layout.fillWidth: true
            SettingsToggleRow {
                objectName: "launchOnLoginRow"
                label: "Launch at login"
                checked: root.preferences ? root.preferences.launchOnLogin : false
                onToggled: (on) => root.preferences.launchOnLogin = on
            }
            IndentedDivider { leading: 16; Layout.fillWidth: true }
            SettingsToggleRow {
                objectName: "startMinimizedRow"
                label: "Start minimized"
                checked: root.preferences ? root.preferences.startMinimized : false
                onToggled: (on) => root.preferences.startMinimized = on
            }
        }

        SettingsSection {
            title: root.mac ? "Menu Bar & Dock" : "Tray & Taskbar"
            Layout.fillWidth: true
            SettingsToggleRow {
                objectName: "showMenuBarIconRow"
                label: root.mac ? "Show menu bar icon" : "Show tray icon"
                checked: root.preferences ? root.preferences.showMenuBarIcon : false
                onToggled: (on) => root.preferences.showMenuBarIcon = on
            }
            IndentedDivider { leading: 16; Layout.fillWidth: true }
            SettingsToggleRow {
                objectName: "showInDockRow"
                label: root.mac ? "Show in Dock" : "Show in taskbar"
                checked: root.preferences ? root.preferences.showInDock : false
                onToggled: (on) => root.preferences.showInDock = on
            }
        }

        SettingsSection {
            title: "Global Hotkey"
            Layout.fillWidth: true
            SettingsControlRow {
                label: "Toggle Window"
                description: "Open Kestrella from anywhere"
                ShortcutRecorder {
                    preferences: root.preferences
                }
            }
        }

        SettingsSection {
            objectName: "updatesSection"
            title: "Updates"
            Layout.fillWidth: true

            SettingsControlRow {
                objectName: "homebrewRow"
                visible: root.homebrew
                label: "Managed by Homebrew"
                description: "Run `brew upgrade kestrella` to update"
                PushButton {
                    objectName: "copyCommandButton"
                    text: "Copy Command"
                    implicitHeight: 24
                    font.pixelSize: 11
                    onClicked: AboutInfo.copyToClipboard("brew upgrade kestrella")
                }
            }

            Item {
                id: manualRow
                objectName: "manualDownloadRow"
                visible: !root.homebrew
                Layout.fillWidth: true
                implicitHeight: manualLayout.implicitHeight + 20
                readonly property string checkerState: root.updateChecker ? root.updateChecker.state : "idle"

                RowLayout {
                    id: manualLayout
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
                            text: "Software Update"
                            font.pixelSize: 12
                            color: palette.windowText
                        }
                        Text {
                            objectName: "updateStatus"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 10
                            text: {
                                switch (manualRow.checkerState) {
                                case "checking": return "Checking..."
                                case "upToDate": return "You're up to date"
                                case "updateAvailable": return "Version " + root.updateChecker.version + " available"
                                case "error": return root.updateChecker.message
                                default: return "Never checked"
                                }
                            }
                            color: manualRow.checkerState === "updateAvailable" ? palette.highlight
                                   : manualRow.checkerState === "error" ? "#d70015" : root.secondary
                        }
                    }

                    PushButton {
                        objectName: "downloadButton"
                        visible: manualRow.checkerState === "updateAvailable"
                        text: "Download..."
                        implicitHeight: 24
                        font.pixelSize: 11
                        onClicked: Qt.openUrlExternally(root.updateChecker.downloadUrl)
                    }
                    ActivityIndicator {
                        objectName: "checkingIndicator"
                        visible: manualRow.checkerState === "checking"
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                    }
                    PushButton {
                        objectName: "checkButton"
                        visible: manualRow.checkerState !== "updateAvailable" && manualRow.checkerState !== "checking"
                        text: "Check for Updates..."
                        implicitHeight: 24
                        font.pixelSize: 11
                        onClicked: root.updateChecker.checkForUpdates()
                    }
                }
            }
        }

        Item { implicitHeight: 24 }
    }
}
