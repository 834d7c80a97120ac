import QtQuick
import QtQuick.Controls

// A control's help text on hover, drawn in the system palette's colours:
// the style's tip takes the look of the palette it was made with and stays
// light in a dark window (and the other way round).
ToolTip {
    id: root

    delay: 600

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    contentItem: Text {
        text: root.text
        textFormat: Text.PlainText
        font: root.font
        wrapMode: Text.Wrap
        color: systemPalette.windowText
    }
    background: Rectangle {
        radius: 4
        color: Qt.tint(systemPalette.window, Qt.rgba(systemPalette.windowText.r, systemPalette.windowText.g,
                                                     systemPalette.windowText.b, 0.06))
        border.width: 1
        border.color: Qt.rgba(systemPalette.windowText.r, systemPalette.windowText.g, systemPalette.windowText.b, 0.25)
    }
}
