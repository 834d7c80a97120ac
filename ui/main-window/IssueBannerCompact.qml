import QtQuick
import QtQuick.Controls
import Kestrella.Components

// Shown while there is no connection to the daemon: why, when the
// interface knows (the state's connectionIssue), "Reconnect" once the
// automatic reconnect has given up, and a button that opens the
// diagnostics window. Shown too while the daemon says that the audio system
// does not answer it: then that is the reason, whatever the connection.
// Assistive tools hear the same reason as its name.
BannerRow {
    id: root
    objectName: "issueBanner"
    property var viewModel: null

    readonly property var appState: root.viewModel ? root.viewModel.appState : null
    readonly property string detail: root.appState ? root.appState.connectionIssue : ""
    readonly property bool offersReconnect: root.appState ? root.appState.reconnectOffered : false
    readonly property bool connected: root.appState ? root.appState.isConnected : false
    readonly property bool audioStalled: root.appState ? !root.appState.audioSystemResponding : false

    tint: "#ff3b30"
    message: root.connected && root.audioStalled ? "The audio system is not responding"
             : root.detail.length > 0 ? root.detail : "Not connected to daemon"
    Accessible.name: "Issue: " + root.message
    Accessible.description: root.connected && root.audioStalled
                            ? "Kestrella's daemon waits for the audio system; sound resumes when it answers"
                            : root.detail
    // Out of assistive tools' tree while hidden.
    Accessible.ignored: !root.visible
    leading: Component {
        Symbol {
            width: 20
            height: 20
            // The audio system's silence is not the network's.
            name: root.connected && root.audioStalled ? "speaker.slash.fill" : "network.slash" // qmllint disable unqualified
            color: "#ff3b30"
        }
    }
    trailing: Component {
        // BannerRow instantiates this component in its own file, so it
        // cannot be a bound component; root is reached through its context.
        Row {
            spacing: 6
            Button {
                objectName: "reconnectButton"
                visible: root.offersReconnect // qmllint disable unqualified
                // Hidden, it neither keeps the focus nor acts.
                enabled: visible
                focusPolicy: visible ? Qt.StrongFocus : Qt.NoFocus
                text: "Reconnect"
                font.pixelSize: 11
                Accessible.description: "Tries to connect to the daemon again"
                Accessible.ignored: !root.visible || !root.offersReconnect // qmllint disable unqualified
                Accessible.onPressAction: if (enabled && root.appState) root.appState.reconnect() // qmllint disable unqualified
                onClicked: if (root.appState) root.appState.reconnect() // qmllint disable unqualified
            }
            Button {
                objectName: "diagnosticsButton"
                text: "Diagnostics"
                // Hidden with its banner, it neither keeps the focus nor acts.
                enabled: root.visible // qmllint disable unqualified
                focusPolicy: root.visible ? Qt.StrongFocus : Qt.NoFocus // qmllint disable unqualified
                highlighted: true
                font.pixelSize: 11
                Accessible.description: "Opens diagnostics to troubleshoot connection"
                Accessible.ignored: !root.visible // qmllint disable unqualified
                Accessible.onPressAction: if (enabled && root.viewModel) root.viewModel.showDiagnostics() // qmllint disable unqualified
                onClicked: if (root.viewModel) root.viewModel.showDiagnostics() // qmllint disable unqualified
            }
        }
    }
}
