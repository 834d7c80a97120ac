import QtQuick
import Kestrella.Components
import Kestrella.MainWindow

// Toggles one application's mute through the volume requests and shows
// whether it is muted. Nothing changes here on a click: the symbol and the
// accessibility texts follow `muted` once the daemon's reply or push has
// updated the application. Hovering raises the row's hover flag
// (parentHoverRaised); the row passes its row opacity as `opacity`.
HoverHighlight {
    id: root

    property int pid: 0
    property string appName: ""
    property bool muted: false
    // The app-wide state (KestrellaState) whose volume requests send.
    property QtObject appState: null

    cornerRadius: 6
    horizontalPadding: 4
    verticalPadding: 4
    highlightEnabled: true
    focusable: true
    onKeyActivated: root.toggle()

    // A toggle, checked while muted: a reader hears the state change once
    // the daemon has taken the mute, not only the key that was pressed.
    // Qt 6.4's bridge has no toggle button, and a reader does not speak a
    // push button's checked state: it is a check box.
    Accessible.role: Accessible.CheckBox
    Accessible.name: (root.muted ? "Unmute " : "Mute ") + root.appName
    Accessible.checkable: true
    Accessible.checked: root.muted
    // The role offers the toggle and the press (handlers would offer them
    // twice); both toggle the mute.
    function accessibleToggleAction() { root.toggle() }
    function accessiblePressAction() { root.toggle() }

    function toggle() {
        RowActions.setMute(root.appState, root.pid, !root.muted);
    }

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Item {
        objectName: "muteButtonFrame"
        width: 20
        height: 20

        Symbol {
            objectName: "muteSymbol"
            anchors.centerIn: parent
            width: 16
            height: 16
            name: root.muted ? "speaker.slash.fill" : "speaker.wave.2.fill"
            color: palette.windowText
        }
        MouseArea {
            anchors.fill: parent
            onClicked: root.toggle()
        }
    }
}
