pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Kestrella.Components
import Kestrella.Devices
import Kestrella.MainWindow
import Kestrella.Settings

// The one settings window: a toolbar of five tabs (label and symbol each)
// over their pages. Fixed at 500 × 400, closable, neither resizable nor
// minimizable. The pages' view models come from the window's builder and
// live as long as the window.
Window {
    id: root
    objectName: "settingsWindow"

    property var appState: null
    property var preferences: null
    property var devicesSettingsVM: null
    property var devicesVM: null
    property var advancedSettingsVM: null
    property alias currentIndex: tabBar.currentIndex
    readonly property alias pages: pages

    title: "Settings"
    width: 500
    height: 400
    minimumWidth: 500
    maximumWidth: 500
    minimumHeight: 400
    maximumHeight: 400
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: palette.window

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    // The page before or after the current one, round the ends; the
    // keyboard focus goes to its tab, so a reader says where it is.
    function stepPage(step) {
        const count = tabBar.count
        root.showPageFocusingTab((tabBar.currentIndex + step + count) % count)
    }
    // Shows the page and gives its tab the focus, so that a reader is told
    // of the tab once. The bar's list hands the focus to its new current
    // button (drawn only, no element a reader knows, but one the bridge
    // announces) when the focus is in the bar: the focus rests outside the
    // bar while the page changes.
    function focusInBar() {
        for (let item = root.activeFocusItem; item; item = item.parent) {
            if (item === tabBar)
                return true
        }
        return false
    }
    function showPageFocusingTab(index) {
        focusRest.forceActiveFocus()
        tabBar.setCurrentIndex(index)
        root.focusCurrentTab()
    }
    // The current tab takes the focus (each tab answers for itself).
    signal focusTabRequested()
    function focusCurrentTab() {
        root.focusTabRequested()
    }

    // The control that takes the keyboard focus is scrolled into view: a
    // page taller than the window keeps its lower controls reachable.
    FocusInView {
        window: root
    }

    Shortcut {
        sequences: ["Ctrl+Tab"]
        context: Qt.WindowShortcut
        onActivated: root.stepPage(1)
    }
    Shortcut {
        // One sequence: X11 sends it as Backtab, which the shortcut map
        // matches to this too, and two matches of one key would be ambiguous.
        sequence: "Ctrl+Shift+Tab"
        context: Qt.WindowShortcut
        onActivated: root.stepPage(-1)
        onActivatedAmbiguously: root.stepPage(-1)
    }
    Shortcut {
        sequences: ["Ctrl+W", "Ctrl+F4"]
        context: Qt.WindowShortcut
        onActivated: root.close()
    }

    // Escape closes the window when no control and no open popup takes it
    // first (a list closes, a dialog cancels, the recorder stops).
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: root.close()

        // Holds the keyboard focus for a moment while the page changes: no
        // element of its own, so nothing is announced.
        Item {
            id: focusRest
            objectName: "focusRest"
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            TabBar {
                id: tabBar
                objectName: "settingsTabBar"
                // The focus stops on the current tab, not on the bar.
                focusPolicy: Qt.NoFocus
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                background: Rectangle {
                    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.04)
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.12)
                    }
                }

                Repeater {
                    model: [
                        { label: "General", symbol: "gearshape" },
                        { label: "Appearance", symbol: "paintpalette" },
                        { label: "Apps", symbol: "square.stack.3d.up" },
                        { label: "Devices", symbol: "hifispeaker.2" },
                        { label: "Advanced", symbol: "wrench.and.screwdriver" }
                    ]
                    delegate: TabButton {
                        id: tab
                        required property var modelData
                        required property int index
                            objectName: "tab" + tab.modelData.label
                        text: tab.modelData.label
                        implicitHeight: 52
                        topPadding: 6
                        bottomPadding: 6
                        // The keyboard focus rests on the element laid over the
                        // tab, the one a reader knows.
                        focusPolicy: Qt.NoFocus
                        // Qt Quick offers a page tab only SetFocus: the element
                        // laid over it is the tab an assistive tool can press.
                        Accessible.ignored: true
                        background: Rectangle {
                            radius: 6
                            anchors.fill: parent
                            anchors.margins: 4
                            color: tab.checked ? Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.1)
                                               : "transparent"
                            border.width: tabAccessible.activeFocus ? 2 : 0
                            border.color: palette.highlight
                        }
                        contentItem: Item {
                            implicitWidth: 80
                            implicitHeight: 40
                            Symbol {
                                objectName: "tabSymbol"
                                anchors.horizontalCenter: parent.horizontalCenter
                                y: 2
                                width: 18
                                height: 18
                                name: tab.modelData.symbol
                                color: tab.checked ? palette.highlight : palette.windowText
                            }
                            Text {
                                textFormat: Text.PlainText
                                anchors.horizontalCenter: parent.horizontalCenter
                                y: 24
                                text: tab.modelData.label
                                font.pixelSize: 11
                                color: tab.checked ? palette.highlight : palette.windowText
                            }
                        }
                        AccessibleControl {
                            id: tabAccessible
                            objectName: "tabAccessible" + tab.modelData.label
                            anchors.fill: parent
                            role: Accessible.PageTab
                            // Makes it an element of the tree; what it says is its own.
                            Accessible.role: Accessible.PageTab
                            name: tab.modelData.label
                            checkable: true
                            checked: tab.checked
                            // One stop for the whole bar, on the current tab; the
                            // arrows move between the tabs.
                            activeFocusOnTab: tab.checked
                            // An assistive tool's press: the page shows; a focus
                            // in the bar moves to the pressed tab.
                            onPressed: {
                                if (root.focusInBar())
                                    root.showPageFocusingTab(tab.index)
                                else
                                    tabBar.setCurrentIndex(tab.index)
                            }
                            Connections {
                                target: root
                                function onFocusTabRequested() {
                                    if (tab.checked)
                                        tabAccessible.forceActiveFocus(Qt.TabFocusReason)
                                }
                            }
                            Keys.onLeftPressed: root.stepPage(-1)
                            Keys.onRightPressed: root.stepPage(1)
                            Keys.onPressed: event => {
                                if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
                                    root.showPageFocusingTab(event.key === Qt.Key_Home ? 0 : tabBar.count - 1)
                                    event.accepted = true
                                } else if (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                                           || event.key === Qt.Key_Enter) {
                                    tabBar.setCurrentIndex(tab.index)
                                    event.accepted = true
                                }
                            }
                        }
                    }
                }
            }

            StackLayout {
                id: pages
                objectName: "settingsPages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: tabBar.currentIndex

                GeneralTabView {
                    appState: root.appState
                    preferences: root.preferences
                }
                AppearanceTabView {
                    appState: root.appState
                    preferences: root.preferences
                }
                AppsTabView {
                    appState: root.appState
                }
                DevicesTabView {
                    appState: root.appState
                    settingsVM: root.devicesSettingsVM
                    devicesVM: root.devicesVM
                }
                AdvancedTabView {
                    appState: root.appState
                    settingsVM: root.advancedSettingsVM
                }
            }
        }
    }
}
