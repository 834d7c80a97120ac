import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.MainWindow

// One remembered application in the settings window's Apps tab: icon, name
// and status line, then (unless it is ignored) its volume slider and mute
// button, then the trailing view the tab hands in (its action menu).
// Ignored rows are dimmed until the pointer is over them.
//
// The slider sends only from gestures, through the row's AppRowViewModel:
// throttled values while dragging, the final value when the drag ends. A
// gain that arrives from the daemon moves the slider unless the user is
// dragging it, and is never sent back.
Item {
    id: root

    property int pid: 0
    property string appName: ""
    // The application's icon (a QImage from the list), empty when it has none.
    property var icon: undefined
    // "pinned", "saved" or "ignored": the list the row comes from.
    property string type: "saved"
    // "active", "idle", the relative time it last played, or empty.
    property string status: ""
    property real gain: 1.0
    property bool muted: false
    property string accessibilityDescription: ""
    property string accessibilityHint: ""
    // The app-wide state (KestrellaState).
    property QtObject appState: null
    // The trailing view (the tab's action menu), laid out at the row's end.
    default property alias actions: actionsHolder.data

    property bool isHovering: false
    readonly property bool ignored: root.type === "ignored"
    readonly property real rowOpacity: root.isHovering ? 1.0 : (root.ignored ? 0.6 : 1.0)
    readonly property alias viewModel: rowModel

    implicitWidth: 560
    implicitHeight: layout.implicitHeight + 16

    Accessible.role: Accessible.ListItem
    Accessible.name: root.accessibilityDescription
    Accessible.description: root.accessibilityHint

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    AppRowViewModel {
        id: rowModel
        pid: root.pid
        appState: root.appState
        Component.onCompleted: rowModel.sliderValue = root.gain
    }
    onGainChanged: rowModel.gainChangedFromOutside(root.gain)

    HoverHandler {
        onHoveredChanged: root.isHovering = hovered
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 12

        Item {
            objectName: "icon"
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            opacity: root.rowOpacity
            Accessible.ignored: true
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
                width: 24
                height: 24
                visible: !appImage.hasImage
                name: "app.fill"
                color: root.secondary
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
                textFormat: Text.PlainText
                objectName: "name"
                width: 150
                text: root.appName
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
                Symbol {
                    objectName: "pinSymbol"
                    visible: root.type === "pinned"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10
                    height: 10
                    name: "pin.fill"
                    color: root.secondary
                    Accessible.ignored: true
                }
                Text {
                    objectName: "ignoredText"
                    visible: root.ignored
                    text: qsTr("Ignored")
                    font.pixelSize: 11
                    color: root.secondary
                }
                AppStatusIndicator {
                    visible: !root.ignored
                    status: root.status
                    color: root.secondary
                }
            }
        }

        StyledSlider {
            id: slider
            objectName: "volumeSlider"
            visible: !root.ignored
            Layout.fillWidth: true
            Layout.preferredHeight: 20
            opacity: root.rowOpacity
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
            onEditingChanged: (editing) => rowModel.editingChanged(editing, root.muted, true)
        }

        MuteButton {
            objectName: "muteButton"
            visible: !root.ignored
            pid: root.pid
            appName: root.appName
            muted: root.muted
            appState: root.appState
            opacity: root.rowOpacity
            onParentHoverRaised: root.isHovering = true
        }

        Item {
            visible: root.ignored
            Layout.fillWidth: true
        }

        Item {
            id: actionsHolder
            objectName: "actions"
            Layout.preferredWidth: childrenRect.width
            Layout.preferredHeight: childrenRect.height
        }
    }
}
