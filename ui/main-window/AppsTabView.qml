pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Kestrella.Components
import Kestrella.MainWindow

// The settings window's Apps tab: a search field and three filter chips
// over the remembered applications (pinned, saved, ignored), one stored
// row per application with a menu of its actions, and an empty state when
// nothing is listed. The list, the counts and the empty state come from
// the tab's AppsTabViewModel; a menu item starts the action and the row
// moves or goes once the state's lists change.
Rectangle {
    id: root

    // The app-wide state (KestrellaState).
    property QtObject appState: null
    readonly property alias viewModel: tabModel

    implicitWidth: 600
    implicitHeight: 480
    color: palette.window

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
    readonly property color tertiary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.3)

    AppsTabViewModel {
        id: tabModel
        appState: root.appState
        // An action taken from the keyboard changed or removed its row: the
        // focus goes to the row that stands for it now.
        onFocusRowRequested: row => {
            if (row < 0) {
                search.forceActiveFocus(Qt.TabFocusReason)
                return
            }
            list.forceLayout()
            list.positionViewAtIndex(row, ListView.Contain)
            const item = list.itemAtIndex(row)
            if (item)
                item.focusMenu()
        }
    }

    Column {
        id: header
        width: parent.width
        padding: 16
        spacing: 12

        Rectangle {
            objectName: "searchField"
            width: header.width - 32
            height: searchRow.implicitHeight + 16
            radius: 8
            antialiasing: true
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
            // The keyboard focus in the search, drawn round the field.
            border.width: search.activeFocus ? 2 : 0
            border.color: palette.highlight

            Row {
                id: searchRow
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 16
                spacing: 6

                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14
                    height: 14
                    name: "magnifyingglass"
                    color: root.secondary
                }
                TextInput {
                    id: search
                    objectName: "searchInput"
                    anchors.verticalCenter: parent.verticalCenter
                    width: searchRow.width - 14 - 16 - 12
                    text: tabModel.searchText
                    onTextEdited: tabModel.searchText = search.text
                    font.pixelSize: 13
                    color: palette.windowText
                    clip: true
                    activeFocusOnTab: true
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "Search apps..."

                    Text {
                        visible: search.text.length === 0
                        text: "Search apps..."
                        font: search.font
                        color: root.tertiary
                    }
                }
                Symbol {
                    id: clearSearch
                    objectName: "clearSearch"
                    visible: tabModel.searchText.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    width: 14
                    height: 14
                    name: "xmark.circle.fill"
                    color: root.secondary
                    Accessible.role: Accessible.Button
                    Accessible.name: "Clear search"
                    function accessiblePressAction() { tabModel.searchText = "" }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: tabModel.searchText = ""
                    }
                }
            }
        }

        Row {
            objectName: "chips"
            spacing: 4
            FilterChip {
                objectName: "chipPinned"
                label: "Pinned"
                count: tabModel.pinnedCount
                isSelected: tabModel.showPinned
                onToggled: tabModel.showPinned = !tabModel.showPinned
            }
            FilterChip {
                objectName: "chipSaved"
                label: "Saved"
                count: tabModel.savedCount
                isSelected: tabModel.showSaved
                onToggled: tabModel.showSaved = !tabModel.showSaved
            }
            FilterChip {
                objectName: "chipIgnored"
                label: "Ignored"
                count: tabModel.ignoredCount
                isSelected: tabModel.showIgnored
                onToggled: tabModel.showIgnored = !tabModel.showIgnored
            }
        }
    }

    IndentedDivider {
        id: divider
        anchors.top: header.bottom
        width: parent.width
    }

    ListView {
        id: list
        objectName: "appList"
        anchors.top: divider.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        model: tabModel.filteredApps
        topMargin: 8
        bottomMargin: 8
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        delegate: Column {
            id: rowItem
            required property int pid
            required property string name
            required property string type
            required property string rowId
            required property real gain
            required property bool mute
            required property string status
            required property string accessibilityDescription
            required property string accessibilityHint
            required property bool isLast
            required property var icon

            width: ListView.view.width

            function focusMenu() {
                menuButton.forceActiveFocus(Qt.TabFocusReason)
            }
            // An item chosen with the keyboard on the row's menu button:
            // the focus stays with the row whatever the action does to it.
            function act(action) {
                if (actionMenu.focusBefore === menuButton)
                    tabModel.followRow(rowItem.pid)
                tabModel.act(action, rowItem.pid)
            }

            StoredAppRow {
                objectName: rowItem.rowId
                width: parent.width
                pid: rowItem.pid
                appName: rowItem.name
                icon: rowItem.icon
                type: rowItem.type
                status: rowItem.status
                gain: rowItem.gain
                muted: rowItem.mute
                accessibilityDescription: rowItem.accessibilityDescription
                accessibilityHint: rowItem.accessibilityHint
                appState: root.appState

                // The row's menu, as in the panel's rows: a Tab stop that
                // Space and Return open; closing the menu gives the focus
                // back to it.
                HoverHighlight {
                    id: menuButton
                    objectName: "actionsButton"
                    cornerRadius: 6
                    horizontalPadding: 2
                    verticalPadding: 2
                    focusable: true
                    onKeyActivated: actionMenu.popup(menuButton, 0, menuButton.height)
                    Accessible.role: Accessible.ButtonMenu
                    Accessible.name: "More options for " + rowItem.name
                    Accessible.onPressAction: actionMenu.popup(menuButton, 0, menuButton.height)
                    Item {
                        width: 20
                        height: 20
                        Symbol {
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            name: "ellipsis"
                            color: palette.windowText
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: actionMenu.popup(menuButton, 0, menuButton.height)
                        }
                    }
                    PanelMenu {
                        id: actionMenu
                        objectName: "actionMenu"
                        PanelMenuItem {
                            objectName: "menuPin"
                            text: rowItem.type === "pinned" ? "Unpin" : "Pin"
                            symbol: rowItem.type === "pinned" ? "pin.slash" : "pin"
                            visible: rowItem.type !== "ignored"
                            onTriggered: rowItem.act(rowItem.type === "pinned" ? "unpin" : "pin")
                        }
                        PanelMenuItem {
                            objectName: "menuUnignore"
                            text: "Unignore"
                            symbol: "arrow.uturn.backward"
                            visible: rowItem.type === "ignored"
                            onTriggered: rowItem.act("unignore")
                        }
                        MenuSeparator {
                            visible: rowItem.type !== "ignored"
                            height: visible ? implicitHeight : 0
                        }
                        PanelMenuItem {
                            objectName: "menuIgnore"
                            text: "Ignore"
                            symbol: "nosign"
                            destructive: true
                            visible: rowItem.type !== "ignored"
                            onTriggered: rowItem.act("ignore")
                        }
                        PanelMenuItem {
                            objectName: "menuRemove"
                            text: "Remove"
                            symbol: "xmark.circle"
                            destructive: true
                            onTriggered: rowItem.act("remove")
                        }
                    }
                }
            }
            IndentedDivider {
                visible: !rowItem.isLast
                width: parent.width
                leading: 60
            }
        }
    }

    Column {
        objectName: "emptyState"
        visible: list.count === 0
        anchors.top: divider.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        spacing: 8
        topPadding: Math.max(0, (height - emptyContent.height) / 2)

        Column {
            id: emptyContent
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            EmptyStateIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                systemName: tabModel.emptyStateIcon
                color: root.tertiary
            }
            Text {
                textFormat: Text.PlainText
                objectName: "emptyTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: tabModel.emptyStateTitle
                font.pixelSize: 13
                font.bold: true
                color: root.secondary
            }
            Text {
                textFormat: Text.PlainText
                objectName: "emptySubtitle"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: text.length > 0
                text: tabModel.emptyStateSubtitle
                font.pixelSize: 12
                color: root.tertiary
            }
        }
    }
}
