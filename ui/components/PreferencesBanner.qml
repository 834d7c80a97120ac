import QtQuick
import Kestrella.Components

// Shown while the interface's own preferences cannot be written (a full
// or read-only disk): the choice the user made holds for now but would be
// lost at the next launch. It goes by itself once a write succeeds; there
// is nothing to dismiss, as the cause is still there while it shows.
BannerRow {
    id: root
    objectName: "preferencesBanner"

    // "Kestrella cannot save its preferences: <reason>", empty when saved.
    property string text: ""

    tint: "#ff9500"
    message: root.text
    Accessible.role: Accessible.StaticText
    Accessible.name: "Warning: " + root.text
    // Out of assistive tools' tree while hidden.
    Accessible.ignored: !root.visible
    leading: Component {
        Symbol {
            width: 20
            height: 20
            name: "exclamationmark.triangle.fill"
            color: "#ff9500"
        }
    }
}
