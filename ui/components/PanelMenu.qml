import QtQuick
import QtQuick.Controls

// A pull-down menu in the system's colours: its surface, text and
// highlight come from the palette in force, so a dark appearance gives a
// dark menu (the style's own popup keeps the palette it was made with).
// When it closes, the keyboard focus goes back to where it was before it
// opened, so the window's keys keep working.
Menu {
    id: root

    property Item focusBefore: null

    SystemPalette {
        id: system
        colorGroup: SystemPalette.Active
    }

    palette.window: system.window
    palette.windowText: system.windowText
    palette.base: system.base
    palette.text: system.text
    palette.button: system.button
    palette.buttonText: system.buttonText
    palette.highlight: system.highlight
    palette.highlightedText: system.highlightedText
    palette.mid: system.mid
    palette.midlight: system.midlight
    palette.light: system.light
    palette.dark: system.dark
    palette.shadow: system.shadow

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 20
        radius: 6
        color: system.window
        border.width: 1
        border.color: Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.18)
    }

    onAboutToShow: {
        const window = root.parent ? root.parent.Window.window : null;
        root.focusBefore = window ? window.activeFocusItem : null;
    }
    onClosed: {
        const back = root.focusBefore;
        root.focusBefore = null;
        if (back)
            back.forceActiveFocus();
    }
}
