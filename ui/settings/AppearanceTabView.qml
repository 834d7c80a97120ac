pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Settings

// The "Appearance" tab: the look (follow the system, light or dark) and
// whether the main panel lists previously played applications. Both write
// straight into the preferences and the state, which store and apply them.
ScrollView {
    id: root
    objectName: "appearanceTab"

    // The app-wide state (KestrellaState) and the preferences (PreferencesManager).
    property var appState: null
    property var preferences: null
    readonly property string mode: root.preferences ? root.preferences.appearanceMode : "System"

    implicitWidth: 500
    implicitHeight: 360
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    background: Rectangle { color: palette.window }

    ColumnLayout {
        width: root.availableWidth - 48
        x: 24
        y: 24
        spacing: 24

        // While the preferences cannot be written, the choice holds for now
        // but would be gone at the next launch: the panel's warning, also
        // here where the choice is made.
        PreferencesBanner {
            Layout.fillWidth: true
            sideMargin: 0
            visible: text.length > 0
            text: root.preferences ? root.preferences.saveWarning : ""
        }

        SettingsSection {
            title: "Theme"
            Layout.fillWidth: true

            Item {
                Layout.fillWidth: true
                implicitHeight: themeRow.implicitHeight + 20

                RowLayout {
                    id: themeRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16

                    Text {
                        text: "Appearance"
                        font.pixelSize: 12
                        color: palette.windowText
                    }
                    Item { Layout.fillWidth: true }

                    Rectangle {
                        id: picker
                        objectName: "appearancePicker"
                        implicitWidth: 200
                        implicitHeight: 24
                        radius: 6
                        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.08)
                        Accessible.role: Accessible.PageTabList
                        Accessible.name: "Appearance mode"
                        // The chosen mode, spoken after the name.
                        Accessible.description: root.mode

                        Row {
                            anchors.fill: parent
                            anchors.margins: 2
                            Repeater {
                                id: segments
                                model: [
                                    { title: "System", symbol: "circle.lefthalf.filled" },
                                    { title: "Light", symbol: "sun.max" },
                                    { title: "Dark", symbol: "moon" }
                                ]
                                delegate: Rectangle {
                                    id: segment
                                    required property var modelData
                                    required property int index
                                    readonly property bool chosen: root.mode === segment.modelData.title
                                    objectName: "segment" + segment.modelData.title
                                    width: (picker.width - 4) / 3
                                    height: picker.height - 4
                                    radius: 5
                                    color: segment.chosen ? palette.base : "transparent"
                                    border.width: segment.chosen ? 1 : 0
                                    border.color: Qt.rgba(0, 0, 0, 0.12)
                                    Accessible.role: Accessible.PageTab
                                    Accessible.name: segment.modelData.title
                                    Accessible.selected: segment.chosen
                                    Accessible.onPressAction: root.preferences.appearanceMode = segment.modelData.title
                                    // One stop for the picker, on the chosen mode; the
                                    // arrows choose the one before or after it.
                                    activeFocusOnTab: segment.chosen
                                    Keys.onPressed: event => {
                                        let step = 0
                                        if (event.key === Qt.Key_Left || event.key === Qt.Key_Up)
                                            step = -1
                                        else if (event.key === Qt.Key_Right || event.key === Qt.Key_Down)
                                            step = 1
                                        else if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return
                                                 && event.key !== Qt.Key_Enter)
                                            return
                                        event.accepted = true
                                        const next = Math.max(0, Math.min(segments.count - 1, segment.index + step))
                                        root.preferences.appearanceMode = segments.itemAt(next).modelData.title
                                        segments.itemAt(next).forceActiveFocus(Qt.TabFocusReason)
                                    }

                                    Rectangle {
                                        objectName: "focusRing"
                                        anchors.fill: parent
                                        visible: segment.activeFocus
                                        radius: segment.radius
                                        color: "transparent"
                                        border.width: 2
                                        border.color: palette.highlight
                                    }

                                    Row {
                                        anchors.centerIn: parent
                                        spacing: 4
                                        Symbol {
                                            anchors.verticalCenter: parent.verticalCenter
                                            width: 11
                                            height: 11
                                            name: segment.modelData.symbol
                                            color: palette.windowText
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: segment.modelData.title
                                            font.pixelSize: 11
                                            color: palette.windowText
                                        }
                                    }
                                    TapHandler {
                                        onTapped: root.preferences.appearanceMode = segment.modelData.title
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        SettingsSection {
            title: "Display"
            Layout.fillWidth: true
            SettingsToggleRow {
                objectName: "showSavedAppsRow"
                label: "Show Previously Played"
                checked: root.appState ? root.appState.showSavedApps : false
                onToggled: (on) => root.appState.showSavedApps = on
            }
        }

        Item { implicitHeight: 24 }
    }
}
