import QtQuick
import Kestrella.Components

// An application's activity as a symbol and a short caption, by `status`
// as the application list gives it: "active", "idle", the relative time it
// last played ("5m ago"), or empty for nothing at all. The symbols are
// hidden from accessibility; the row speaks its status text instead.
Row {
    id: root

    property string status: ""
    property color color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    readonly property bool isActive: root.status === "active"
    readonly property bool isIdle: root.status === "idle"
    readonly property bool isLastPlayed: root.status !== "" && !root.isActive && !root.isIdle

    spacing: 4

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Symbol {
        objectName: "statusSymbol"
        visible: root.isActive || root.isLastPlayed
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 10
        name: root.isActive ? "waveform" : "clock.arrow.circlepath"
        color: root.color
        Accessible.ignored: true
    }

    Text {
        textFormat: Text.PlainText
        objectName: "statusText"
        visible: root.status !== ""
        anchors.verticalCenter: parent.verticalCenter
        text: root.isActive ? qsTr("Active") : root.isIdle ? qsTr("Idle") : root.status
        font.pixelSize: 11
        color: root.color
    }
}
