pragma Singleton
import QtQuick

// The named colours of the diagnostics views: states (green, red, orange,
// blue), the secondary text and the quaternary fill, from the palette.
QtObject {
    readonly property color green: "#34c759"
    readonly property color red: "#ff3b30"
    readonly property color orange: "#ff9500"
    readonly property color blue: "#007aff"
    readonly property color accent: "#007aff"
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property color primary: palette.windowText
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
    readonly property color tertiary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.3)
    readonly property color quaternaryFill: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.07)
    readonly property color background: palette.window
    readonly property int caption: 11
    readonly property int caption2: 10
    readonly property int subheadline: 12
    readonly property int headline: 13
    readonly property int title2: 17
    readonly property int largeTitle: 28

    // A tone name ("green", "secondary", ...) as its colour.
    function of(tone: string): color {
        switch (tone) {
        case "green": return green
        case "red": return red
        case "orange": return orange
        case "blue": return blue
        case "secondary": return secondary
        default: return primary
        }
    }
}
