import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Kestrella.Components
import Kestrella.MainWindow

// One application in the main panel: icon (opens it), name and status,
// mute button, volume slider (0–200 %) and the "more" menu. A click on the
// row's blank area toggles its selection.
//
// The slider sends only from gestures, through the row's AppRowViewModel;
// a gain that arrives from the daemon moves the slider unless the user is
// dragging it, and is never sent back.
Item {
    id: root

    property int pid: 0
    property string appName: ""
    property string status: ""
    property string audioState: "inactive"
    property string accessibilityStatusText: ""
    property real gain: 1.0
    property bool muted: false
    property bool pinned: false
    property bool dimmed: false
    property bool showRemoveButton: false
    property bool inSavedSection: false
    property bool isSelected: false
    // The application's icon (a QImage from the list), empty when it has none.
    property var icon: undefined
    property QtObject appState: null
    signal selectionToggled()

    property bool isHovering: false
    // The keyboard focus is on one of the row's controls.
    readonly property Item windowFocusItem: root.Window.activeFocusItem
    readonly property bool focusWithin: {
        for (let item = root.windowFocusItem; item; item = item.parent) {
            if (item === root)
                return true;
        }
        return false;
    }
    readonly property bool reduceTransparency: Environment.reduceTransparency
    readonly property real rowOpacity: root.isHovering ? 1.0 : root.dimmed ? 0.6 : root.audioState === "playing" ? 1.0 : 0.6
    readonly property real sliderOpacity: root.isHovering ? 1.0 : root.dimmed ? 0.4 : 1.0
    // Where Tab goes past the row's last control (forward) and Shift+Tab
    // before its first: a function(forward, from) that moves the focus on
    // from that control and says whether it did. A list that makes only the rows it shows sets it, so
    // that the keyboard goes on to rows it has not made yet; without it the
    // window's own order holds.
    property var tabOut: null
    readonly property alias viewModel: rowModel
    readonly property alias menu: moreMenu
    // The row's control of that name ("moreButton", "muteButton", ...), to
    // give the focus back to after the row was made anew.
    function focusPart(part) {
        const parts = [moreButton, slider, muteButton, iconButton];
        for (const item of parts) {
            if (item.objectName === part) {
                item.forceActiveFocus();
                return true;
            }
        }
        return false;
    }

    implicitWidth: 462
    implicitHeight: layout.implicitHeight + 20

    Accessible.role: Accessible.ListItem
    Accessible.name: root.appName

    SystemPalette { id: palette }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    AppRowViewModel {
        id: rowModel
        pid: root.pid
        appState: root.appState
        Component.onCompleted: rowModel.sliderValue = root.gain
    }
    onGainChanged: rowModel.gainChangedFromOutside(root.gain)

    // Layers behind the content, farthest first: the selection fill, the
    // hover fill, then the base nearest the content. The translucent base
    // lets the fills show through; an opaque one (reduced transparency)
    // covers them, and only the selection border over the content shows.
    Rectangle {
        objectName: "selectionFill"
        anchors.fill: parent
        radius: 8
        visible: root.isSelected
        color: Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.10)
    }
    Rectangle {
        objectName: "hoverFill"
        anchors.fill: parent
        radius: 8
        visible: root.isHovering
        // The quaternary fill: the foreground colour at 10 %.
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.10)
    }
    VisualEffectBackground {
        objectName: "baseMaterial"
        anchors.fill: parent
        cornerRadius: 8
        visible: !root.reduceTransparency
        material: VisualEffectBackground.HudWindow
        blendingMode: VisualEffectBackground.WithinWindow
    }
    Rectangle {
        objectName: "baseOpaque"
        anchors.fill: parent
        radius: 8
        visible: root.reduceTransparency
        color: palette.base
    }

    HoverHandler {
        onHoveredChanged: root.isHovering = hovered
    }
    // The blank area (name, status and padding included) toggles the selection.
    MouseArea {
        objectName: "blankArea"
        anchors.fill: parent
        onClicked: root.selectionToggled()
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 12

        HoverHighlight {
            id: iconButton
            objectName: "icon"
            cornerRadius: 6
            horizontalPadding: 2
            verticalPadding: 2
            opacity: root.rowOpacity
            onIsHoveringChanged: if (isHovering) root.isHovering = true
            focusable: true
            onKeyActivated: RowActions.openApplication(root.appState, root.pid)
            Keys.onBacktabPressed: (event) => { event.accepted = root.tabOut !== null && root.tabOut(false, iconButton) }
            Accessible.role: Accessible.Button
            Accessible.name: "Open " + root.appName
            Accessible.description: "Click to open the application"
            function accessiblePressAction() { RowActions.openApplication(root.appState, root.pid) }
            Item {
                width: 36
                height: 36
                AppImage {
                    id: appImage
                    objectName: "appIcon"
                    anchors.fill: parent
                    image: root.icon
                    visible: appImage.hasImage
                }
                Symbol {
                    objectName: "appIconPlaceholder"
                    anchors.centerIn: parent
                    width: 26
                    height: 26
                    visible: !appImage.hasImage
                    name: "app.fill"
                    color: root.secondary
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: RowActions.openApplication(root.appState, root.pid)
                }
            }
        }

        Column {
            objectName: "nameBlock"
            Layout.preferredWidth: 150
            Layout.maximumWidth: 150
            opacity: root.rowOpacity
            spacing: 2

            Text {
                id: nameText
                objectName: "name"
                width: 150
                text: root.appName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 13
                color: palette.windowText

                // A name cut off shows whole on hover.
                HoverHandler { id: nameHover }
                ToolTip {
                    objectName: "nameToolTip"
                    visible: nameHover.hovered && nameText.truncated
                    delay: 500
                    contentItem: Text {
                        text: root.appName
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
            }
            Row {
                spacing: 4
                Accessible.role: Accessible.StaticText
                Accessible.name: root.accessibilityStatusText
                Symbol {
                    objectName: "pinSymbol"
                    visible: root.pinned
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10
                    height: 10
                    name: "pin.fill"
                    color: root.secondary
                    Accessible.ignored: true
                }
                AppStatusIndicator {
                    status: root.status
                    color: root.secondary
                }
            }
        }

        MuteButton {
            id: muteButton
            objectName: "muteButton"
            pid: root.pid
            appName: root.appName
            muted: root.muted
            appState: root.appState
            opacity: root.rowOpacity
            onParentHoverRaised: root.isHovering = true
        }

        StyledSlider {
            id: slider
            objectName: "volumeSlider"
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            opacity: root.sliderOpacity
            from: 0
            to: 2
            stepSize: 0.01
            value: rowModel.sliderValue
            muted: root.muted
            compact: false
            showUnityMarker: true
            accessibilityLabelText: root.appName + " volume"
            onHoveredChanged: root.isHovering = slider.hovered
            onMoved: (v) => {
                rowModel.sliderValue = v;
                rowModel.dragValue(v, root.muted);
            }
            onAccessibilityAdjusted: (v) => rowModel.sliderValue = v
            onEditingChanged: (editing) => rowModel.editingChanged(editing, root.muted, root.inSavedSection)
        }

        HoverHighlight {
            id: moreButton
            objectName: "moreButton"
            cornerRadius: 6
            horizontalPadding: 4
            verticalPadding: 4
            // Drawn only while the row is hovered or has the keyboard focus,
            // but always there to click, to reach with the keyboard and for
            // a screen reader: the drawing fades, not the button.
            readonly property real drawnOpacity: root.isHovering || root.focusWithin ? 1.0 : 0.0
            onIsHoveringChanged: if (isHovering) root.isHovering = true
            focusable: true
            onKeyActivated: moreMenu.popup(moreButton, 0, moreButton.height)
            Keys.onTabPressed: (event) => { event.accepted = root.tabOut !== null && root.tabOut(true, moreButton) }
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: "More options for " + root.appName
            Accessible.onPressAction: moreMenu.popup(moreButton, 0, moreButton.height)
            Item {
                opacity: moreButton.drawnOpacity
                width: 20
                height: 20
                Symbol {
                    anchors.centerIn: parent
                    width: 14
                    height: 14
                    name: "ellipsis"
                    color: root.secondary
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: moreMenu.popup(moreButton, 0, moreButton.height)
                }
            }
        }
    }

    // Over the content: the selection border.
    Rectangle {
        anchors.fill: parent
        radius: 8
        visible: root.isSelected
        color: "transparent"
        border.width: 2
        border.color: palette.highlight
    }

    PanelMenu {
        id: moreMenu
        objectName: "moreMenu"
        PanelMenuItem {
            objectName: "pinItem"
            text: root.pinned ? "Unpin" : "Pin"
            symbol: root.pinned ? "pin.slash" : "pin"
            onTriggered: RowActions.setPinned(root.appState, root.pid, !root.pinned)
        }
        PanelMenuItem {
            objectName: "resetItem"
            text: "Reset to Defaults"
            symbol: "arrow.counterclockwise"
            onTriggered: RowActions.resetToDefaults(root.appState, root.pid)
        }
        MenuSeparator {}
        PanelMenuItem {
            objectName: "ignoreItem"
            text: "Ignore"
            symbol: "nosign"
            destructive: true
            onTriggered: RowActions.ignore(root.appState, root.pid, root.appName)
        }
        PanelMenuItem {
            objectName: "removeItem"
            text: "Remove"
            symbol: "xmark.circle"
            destructive: true
            visible: root.showRemoveButton
            onTriggered: RowActions.remove(root.appState, root.pid)
        }
    }
}
