import QtQuick
import QtQuick.Controls
import Kestrella.Components

// Fills the list area when there is nothing to list: either nothing plays,
// or the virtual device is not the default output (with "Enable" while the
// daemon is connected).
Item {
    id: root
    objectName: "emptyAppsView"

    property var appState: null
    signal enableRequested()

    readonly property bool isDefault: root.appState ? root.appState.isKestrellaDefault : false
    readonly property bool connected: root.appState ? root.appState.isConnected : false
    readonly property string title: root.isDefault ? "No apps playing" : "Kestrella disabled"

    Accessible.role: Accessible.Grouping
    Accessible.name: root.title
    // Hidden while applications are listed: no element then, nor its button.
    Accessible.ignored: !root.visible

    SystemPalette { id: palette }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    Column {
        anchors.centerIn: parent
        spacing: 12

        Symbol {
            objectName: "emptySymbol"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40
            height: 40
            name: root.isDefault ? "speaker.wave.2" : "power"
            color: root.secondary
            Accessible.ignored: true
        }
        Text {
            objectName: "emptyTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: 15
            color: root.secondary
        }
        PushButton {
            objectName: "enableButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !root.isDefault && root.connected
            text: "Enable"
            highlighted: true
            Accessible.name: "Enable Kestrella"
            Accessible.ignored: !visible
            Accessible.description: "Makes Kestrella the system audio output"
            onClicked: root.enableRequested()
        }
    }
}
