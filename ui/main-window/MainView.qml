import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Kestrella.Components
import Kestrella.MainWindow
import Kestrella.Settings

// The main panel: the banners area (notification, waiting for the device,
// not connected, the selection toolbar), the application list in its
// three sections (or the empty state), and the device row at the bottom.
// Escape clears a selection; Ctrl+A selects every listed application.
FocusScope {
    id: root
    objectName: "mainView"

    property var appState: null
    readonly property alias viewModel: mainModel
    readonly property alias list: appList
    readonly property bool reduceMotion: Environment.reduceMotion
    // Where the device row comes from (empty: the power button alone).
    property url deviceRowSource: "qrc:/Kestrella/Devices/DeviceSelectorRow.qml"

    implicitWidth: 550
    implicitHeight: 420
    focus: true

    MainViewModel {
        id: mainModel
        appState: root.appState
    }

    Keys.onPressed: (event) => { event.accepted = mainModel.handleKey(event.key, event.modifiers) }

    // A popup or a banner's button that closes, or a control that goes
    // away, leaves the window without a focused element: the keyboard
    // focus comes back to the view, so Escape and Ctrl+A keep working.
    readonly property Item windowFocusItem: root.Window.activeFocusItem
    // Decided once the change that moved the focus has been handled.
    onWindowFocusItemChanged: {
        root.noteRowFocus(root.windowFocusItem);
        focusCheck.restart();
    }
    // The list makes the row anew at its next layout: tried until it has.
    Timer {
        id: focusRestore
        interval: 0
        onTriggered: {
            if (root.giveFocusToRow() || root.pendingFocusPid < 0)
                return;
            if (++root.restoreTries < 20) {
                focusRestore.interval = 25;
                focusRestore.restart();
            } else {
                root.pendingFocusPid = -1;
            }
        }
    }
    Timer {
        id: focusCheck
        interval: 0
        onTriggered: root.reclaimFocus()
    }
    // A focused control that hides or is disabled (a banner that goes takes
    // its buttons along) gives the focus up: a hidden control must neither
    // keep the keyboard nor act on it. Checked again when the window comes
    // back, as Qt gives the window's focus back to the item that had it.
    readonly property bool focusItemUsable: root.windowFocusItem === null
                                            || (root.windowFocusItem.visible && root.windowFocusItem.enabled)
    onFocusItemUsableChanged: focusCheck.restart()
    Connections {
        target: root.Window.window
        ignoreUnknownSignals: true
        function onActiveChanged() { focusCheck.restart() }
    }
    // The focus for a control that went: the first row's first control,
    // else the window's first Tab stop, else the view itself.
    function focusFirstControl() {
        if (appList.visible && appList.count > 0 && root.tabToRow(0, true, root))
            return;
        const next = root.nextItemInFocusChain(true);
        if (next && next !== root && next.visible && next.enabled && !root.inList(next)) {
            next.forceActiveFocus(Qt.OtherFocusReason);
            return;
        }
        root.forceActiveFocus();
    }
    // The last control of this view that had the focus.
    property Item lastFocusedControl: null
    function isOwnControl(item) {
        if (item === null || item === root || item === root.Window.contentItem)
            return false;
        for (let at = item.parent; at; at = at.parent) {
            if (at === root)
                return true;
        }
        return false;
    }
    function reclaimFocus() {
        const window = root.Window.window;
        if (!window || !window.active)
            return;
        const item = root.Window.activeFocusItem;
        const gone = (control) => root.isOwnControl(control) && (!control.visible || !control.enabled);
        // A control still focused while hidden or disabled, or one whose
        // focus Qt handed to the view when it was disabled: unless it is a
        // row's (that one comes back below, in its new row), the first
        // control takes the focus.
        const lost = gone(item) || ((item === null || item === root || item === root.Window.contentItem)
                                    && gone(root.lastFocusedControl));
        if (lost && root.focusedRowPid < 0) {
            root.lastFocusedControl = null;
            root.focusFirstControl();
            return;
        }
        if (root.isOwnControl(item) && item.visible && item.enabled)
            root.lastFocusedControl = item;
        if (item === null || item === root.Window.contentItem || !item.visible || !item.enabled) {
            // A row that had the focus and went away (pinning moves an
            // application to another section, which makes its row anew):
            // the focus goes to the same control of its new row, now or as
            // soon as the list makes it.
            if (root.focusedRowPid >= 0) {
                root.pendingFocusPid = root.focusedRowPid;
                root.restoreTries = 0;
                if (root.giveFocusToRow())
                    return;
                focusRestore.restart();
            }
            root.forceActiveFocus();
        }
    }

    // The application whose row holds the keyboard focus, and which of its
    // controls has it; -1 while the focus is elsewhere.
    property int focusedRowPid: -1
    property string focusedRowPart: ""
    // A row made anew that is to take the focus back (-1: none).
    property int pendingFocusPid: -1
    function noteRowFocus(item) {
        if (item === null || item === root || !item.visible)
            return;  // lost, or back on the view: decided by reclaimFocus
        // The list itself, which is no Tab stop either, has the focus: the
        // focused row went away.
        if (item === appList) {
            if (root.focusedRowPid >= 0) {
                root.pendingFocusPid = root.focusedRowPid;
                root.restoreTries = 0;
                focusRestore.restart();
            }
            return;
        }
        let part = "";
        for (let at = item; at; at = at.parent) {
            if (at.parent === appList.contentItem && at.pid !== undefined) {
                if (at === item) {
                    // The row itself, which is no Tab stop, has the focus:
                    // the list handed it on when the focused row went away.
                    if (root.focusedRowPid >= 0 && at.pid !== root.focusedRowPid) {
                        root.pendingFocusPid = root.focusedRowPid;
                        root.restoreTries = 0;
                        focusRestore.restart();
                    }
                    return;
                }
                root.focusedRowPid = at.pid;
                root.focusedRowPart = part;
                root.pendingFocusPid = -1;
                return;
            }
            // The outermost named item below the row: the control.
            if (at.objectName !== "")
                part = at.objectName;
        }
        root.focusedRowPid = -1;
        root.pendingFocusPid = -1;
    }
    // Tab (`forward`) or Shift+Tab from the control `from`: the focus goes
    // to the first (or last) control of the row at `index`, made and brought
    // into view first, or past the list when there is no such row.
    function tabToRow(index, forward, from) {
        if (index >= 0 && index < appList.count) {
            appList.positionViewAtIndex(index, ListView.Contain);
            const row = appList.itemAtIndex(index);
            return row !== null && row.focusPart !== undefined && row.focusPart(forward ? "icon" : "moreButton");
        }
        let next = from.nextItemInFocusChain(forward);
        for (let i = 0; next && root.inList(next) && i < 10000; ++i)
            next = next.nextItemInFocusChain(forward);
        if (!next || root.inList(next))
            return false;
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
        return true;
    }
    function inList(item) {
        for (let at = item; at; at = at.parent) {
            if (at === appList.contentItem)
                return true;
        }
        return false;
    }
    property int restoreTries: 0
    // Gives the focus to the pending application's row when the list has
    // it; false when it has not (yet).
    function giveFocusToRow() {
        if (root.pendingFocusPid < 0)
            return false;
        const rows = appList.contentItem.children;
        for (let i = 0; i < rows.length; ++i) {
            const row = rows[i];
            if (row.pid === root.pendingFocusPid && row.visible && row.focusPart !== undefined) {
                const part = root.focusedRowPart;
                root.pendingFocusPid = -1;
                if (!row.focusPart(part))
                    row.forceActiveFocus();
                return true;
            }
        }
        return false;
    }

    GlassMaterial {
        anchors.fill: parent
        cornerRadius: 0
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Column {
            id: banners
            objectName: "bannersArea"
            Layout.fillWidth: true
            topPadding: 16
            spacing: 8
            // The length of the banners' and the toolbar's transitions.
            property int transitionDuration: 200

            // A banner or the toolbar comes in over 0.2 s, easing in and
            // out: it fades in and, unless motion is reduced, moves down
            // from the top; the elements below move along.
            move: Transition { NumberAnimation { properties: "y"; duration: root.reduceMotion ? 0 : banners.transitionDuration; easing.type: Easing.InOutQuad } }
            add: Transition {
                id: entering
                ParallelAnimation {
                    NumberAnimation { property: "opacity"; from: 0; to: 1; duration: banners.transitionDuration; easing.type: Easing.InOutQuad }
                    NumberAnimation {
                        property: "y"
                        from: entering.ViewTransition.destination.y - (root.reduceMotion ? 0 : 16)
                        duration: root.reduceMotion ? 0 : banners.transitionDuration
                        easing.type: Easing.InOutQuad
                    }
                }
            }

            NotificationBanner {
                width: banners.width
                shown: root.appState !== null && root.appState.currentNotification.message !== undefined
                notification: root.appState ? root.appState.currentNotification : ({})
                onDismissed: mainModel.dismissNotification()
                onActionTriggered: mainModel.performNotificationAction()
            }
            Loader {
                objectName: "waitingSlot"
                width: banners.width
                // Made anew each time the wait starts, so its count starts at 0.
                active: root.appState !== null && root.appState.isWaitingForDevice
                visible: active
                sourceComponent: WaitingForDeviceBanner {}
            }
            IssueBannerCompact {
                width: banners.width
                visible: mainModel.shouldShowIssueBanner
                viewModel: mainModel
            }
            PreferencesBanner {
                width: banners.width
                visible: mainModel.preferencesBannerText.length > 0
                text: mainModel.preferencesBannerText
            }
            // The toolbar belongs to one selection: it is made when a
            // selection starts and goes when the selection empties, so a
            // later one starts closed with its slider at 100 %. It leaves
            // as it came: it fades out and, unless motion is reduced, moves
            // out over the top edge; then it goes.
            Loader {
                id: toolbarSlot
                objectName: "toolbarSlot"
                x: 44
                width: banners.width - 88
                active: false
                visible: active
                readonly property bool wanted: mainModel.hasSelection
                readonly property alias leaving: toolbarExit.running
                // Leaving, the toolbar moves up out of its slot, which clips
                // it, and takes no more clicks.
                clip: leaving
                enabled: !leaving
                sourceComponent: SelectionToolbar {
                    objectName: "selectionToolbar"
                    appState: root.appState // qmllint disable unqualified
                }
                Component.onCompleted: active = wanted
                // The exit ended: the toolbar goes, ready for the next one.
                function exitEnded() {
                    active = false;
                    opacity = 1;
                }
                onWantedChanged: {
                    if (wanted) {
                        // A new selection during the exit gets a toolbar of
                        // its own.
                        toolbarExit.stop();
                        active = false;
                        opacity = 1;
                        active = true;
                    } else if (active) {
                        toolbarExit.start();
                    }
                }
                SequentialAnimation {
                    id: toolbarExit
                    ParallelAnimation {
                        NumberAnimation {
                            target: toolbarSlot
                            property: "opacity"
                            to: 0
                            duration: banners.transitionDuration
                            easing.type: Easing.InOutQuad
                        }
                        NumberAnimation {
                            target: toolbarSlot.item
                            property: "y"
                            to: root.reduceMotion ? 0 : -toolbarSlot.height
                            duration: root.reduceMotion ? 0 : banners.transitionDuration
                            easing.type: Easing.InOutQuad
                        }
                    }
                    ScriptAction { script: toolbarSlot.exitEnded() }
                }
            }
        }

        Item {
            objectName: "listArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            EmptyAppsView {
                anchors.fill: parent
                visible: !mainModel.hasVisibleApps
                appState: root.appState
                onEnableRequested: mainModel.enable()
            }

            ListView {
                id: appList
                objectName: "appList"
                anchors.fill: parent
                anchors.leftMargin: 44
                anchors.rightMargin: 44
                topMargin: 20
                bottomMargin: 20
                clip: true
                visible: mainModel.hasVisibleApps
                spacing: 12
                model: mainModel.sections
                reuseItems: false
                // The list draws no highlight, but one that follows the
                // current row is still an item the view moves and resizes
                // at its own slow pace: seconds of frames of an unchanged
                // picture after rows come or go.
                highlightFollowsCurrentItem: false
                // Shown while the list overflows, not only while it moves.
                ScrollBar.vertical: ScrollBar {
                    objectName: "appListScrollBar"
                    policy: appList.contentHeight > appList.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                Accessible.role: Accessible.List
                Accessible.name: "Kestrella controls"

                section.property: "section"
                section.delegate: Item {
                    id: header
                    required property string section
                    width: ListView.view ? ListView.view.width : 0
                    height: header.section === "saved" ? headerText.implicitHeight + 12 : 0
                    Text {
                        id: headerText
                        objectName: "savedHeader"
                        visible: header.section === "saved"
                        y: 8
                        text: "Previously Played"
                        font.pixelSize: 11
                        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                        Accessible.ignored: !visible
                    }
                }

                delegate: AppRow {
                    id: appRow
                    // The row's own properties carry the role names, so the
                    // roles come through the model object.
                    required property var model

                    objectName: appRow.model.key
                    width: ListView.view ? ListView.view.width : 0
                    pid: appRow.model.pid
                    appName: appRow.model.name
                    status: appRow.model.status
                    audioState: appRow.model.audioState
                    accessibilityStatusText: appRow.model.accessibilityStatusText
                    icon: appRow.model.icon
                    gain: appRow.model.gain
                    muted: appRow.model.mute
                    pinned: appRow.model.pinned
                    dimmed: appRow.model.dimmed
                    showRemoveButton: appRow.model.showRemoveButton
                    inSavedSection: appRow.model.inSavedSection
                    // Components of this file are instantiated by other views
                    // (BannerRow), so the file cannot bind its components to it;
                    // the delegate reaches the view's model through its context.
                    isSelected: mainModel.hasSelection && mainModel.isSelected(appRow.model.pid) // qmllint disable unqualified
                    appState: root.appState // qmllint disable unqualified
                    onSelectionToggled: mainModel.toggleSelection(appRow.model.pid) // qmllint disable unqualified
                    // The list makes only the rows it shows (and a few
                    // more), and the window's Tab order follows the order
                    // in which it made them: Tab and Shift+Tab go row by
                    // row through the list, bringing the next row into view.
                    tabOut: (forward, from) => root.tabToRow(appRow.model.index + (forward ? 1 : -1), forward, from) // qmllint disable unqualified
                    // The row of an application that had the focus before its
                    // row was made anew takes it back.
                    Component.onCompleted: if (root.pendingFocusPid === appRow.pid) { focusRestore.interval = 0; focusRestore.restart() } // qmllint disable unqualified
                }
            }
        }

        // The device row: master volume, output device and the power
        // button. It belongs to the device views, which build on this
        // module, so it is loaded by its address; a program without them
        // shows the power button alone.
        Loader {
            id: deviceRow
            objectName: "deviceRowLoader"
            Layout.fillWidth: true
            Layout.preferredHeight: 22 + 16
            source: root.deviceRowSource
        }
        Binding {
            target: deviceRow.item
            property: "appState"
            value: root.appState
            when: deviceRow.status === Loader.Ready
        }
        Item {
            objectName: "powerButtonRow"
            visible: deviceRow.status !== Loader.Ready
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? 22 + 24 : 0
            EnableDisableButton {
                // The loaded row's own button keeps the usual name.
                objectName: "fallbackPowerButton"
                anchors.right: parent.right
                anchors.rightMargin: 44
                anchors.verticalCenter: parent.verticalCenter
                toggleVM: mainModel.toggleVM
                appState: root.appState
            }
        }
    }

    SystemPalette { id: palette }

    // The About sheet: a modal child window of the panel, made while it is
    // presented (a window never shown has no place in assistive tools' view
    // of the application).
    Loader {
        id: aboutSlot
        objectName: "aboutSlot"
        readonly property bool wanted: root.appState !== null && root.appState.activeSheet === "About"
        // Follows `wanted` itself: a sheet that goes is closed and its items
        // hidden before the loader deletes it, an order assistive tools'
        // bridge survives (see WindowTeardown).
        active: false
        Component.onCompleted: aboutSlot.active = aboutSlot.wanted
        onWantedChanged: {
            if (!aboutSlot.wanted && aboutSlot.item)
                WindowTeardown.prepare(aboutSlot.item)
            aboutSlot.active = aboutSlot.wanted
        }
        sourceComponent: Window {
            id: aboutSheet
            objectName: "aboutSheet"
            title: "About"
            modality: Qt.WindowModal
            transientParent: root.Window.window // qmllint disable unqualified
            minimumWidth: 400
            minimumHeight: 500
            width: 440
            height: 550
            // Shown once centred on the screen, as Settings and Diagnostics
            // open (a window shown first would open where the window
            // manager puts it and then jump).
            Component.onCompleted: {
                mainModel.centreOnScreen(aboutSheet); // qmllint disable unqualified
                aboutSheet.visible = true;
            }
            onClosing: mainModel.closeSheet() // qmllint disable unqualified
            color: palette.window // qmllint disable unqualified
            // Escape and Ctrl+W close the sheet, as they close Settings.
            Shortcut {
                sequences: ["Escape", "Ctrl+W", "Ctrl+F4"]
                context: Qt.WindowShortcut
                onActivated: mainModel.closeSheet() // qmllint disable unqualified
            }
            AboutContentView {
                anchors.fill: parent
            }
            PushButton {
                objectName: "doneButton"
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 12
                text: "Done"
                highlighted: true
                onClicked: mainModel.closeSheet() // qmllint disable unqualified
            }
        }
    }
}
