import QtQuick
import QtQuick.Controls
import Kestrella.Components
import Kestrella.MainWindow

// Shown while the interface waits for the virtual device after an
// installation. It counts the seconds it has been on screen (from 0 each
// time it is made) and gives the longer text from the tenth on.
BannerRow {
    id: root
    objectName: "waitingBanner"

    property int elapsedSeconds: 0
    // Tests stop the clock and call tick() themselves.
    property alias ticking: clock.running

    function tick() { root.elapsedSeconds += 1 }

    tint: "#0a84ff"
    message: BannerText.waitingMessage(root.elapsedSeconds)
    Accessible.role: Accessible.StaticText
    Accessible.name: root.message
    leading: Component {
        BusyIndicator {
            running: true
            scale: 0.8
            Accessible.name: "Loading"
        }
    }

    Timer {
        id: clock
        interval: 1000
        repeat: true
        running: true
        onTriggered: root.tick()
    }
}
