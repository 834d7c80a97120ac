import QtQuick
import Kestrella.Components
import Kestrella.MainWindow

// Stored rows at 50 %, muted, 200 % and ignored, for pictures a person
// looks at.
Rectangle {
    property QtObject appState: null

    implicitWidth: 600
    implicitHeight: rows.implicitHeight
    color: palette.window

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    component Menu: Symbol {
        width: 24
        height: 24
        name: "ellipsis"
        color: palette.windowText
    }

    Column {
        id: rows
        width: parent.width
        StoredAppRow { width: parent.width; pid: 1; appName: "Music"; type: "pinned"; status: "active"; gain: 0.5; Menu {} }
        IndentedDivider { width: parent.width; leading: 60 }
        StoredAppRow { width: parent.width; pid: 2; appName: "Video call"; type: "saved"; status: "idle"; gain: 0.8; muted: true; Menu {} }
        IndentedDivider { width: parent.width; leading: 60 }
        StoredAppRow { width: parent.width; pid: 3; appName: "Game with a very long name that does not fit"; type: "saved"; status: "5m ago"; gain: 2.0; Menu {} }
        IndentedDivider { width: parent.width; leading: 60 }
        StoredAppRow { width: parent.width; pid: 4; appName: "Wavecast"; type: "ignored"; gain: 1.0; Menu {} }
    }
}
