import QtQuick
import QtQuick.Controls
import Kestrella.Components

// Shown while there is no connection to the daemon; its button opens the
// diagnostics window.
BannerRow {
    id: root
    objectName: "issueBanner"
    property var viewModel: null

    tint: "#ff3b30"
    message: "Not connected to daemon"
    Accessible.name: "Issue: Not connected to daemon"
    // Out of assistive tools' tree while hidden.
    Accessible.ignored: !root.visible
    leading: Component {
        Symbol {
            width: 20
            height: 20
            name: "network.slash"
            color: "#ff3b30"
        }
    }
    trailing: Component {
        Button {
            objectName: "diagnosticsButton"
            text: "Diagnostics"
            highlighted: true
            font.pixelSize: 11
            Accessible.description: "Opens diagnostics to troubleshoot connection"
            Accessible.ignored: !root.visible // qmllint disable unqualified
            Accessible.onPressAction: if (root.viewModel) root.viewModel.showDiagnostics() // qmllint disable unqualified
            // BannerRow instantiates this component in its own file, so it
            // cannot be a bound component; root is reached through its context.
            onClicked: if (root.viewModel) root.viewModel.showDiagnostics() // qmllint disable unqualified
        }
    }
}
