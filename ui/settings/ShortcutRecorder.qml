import QtQuick
import QtQuick.Controls
import Kestrella.Components
import Kestrella.Settings

// The recorder of the global shortcut: a click starts recording, the next
// chord with a non-modifier key is kept; Escape cancels, Backspace clears.
PushButton {
    id: root
    objectName: "shortcutRecorder"

    // The preferences to keep it in; none: the shared ones.
    property var preferences: null
    property bool recording: false
    readonly property alias model: recorderModel

    implicitHeight: 24
    font.pixelSize: 11
    text: root.recording ? "Type shortcut…" : (recorderModel.displayText.length > 0 ? recorderModel.displayText : "Record Shortcut")
    checkable: false
    highlighted: root.recording
    focusPolicy: Qt.StrongFocus
    // The name says the shortcut kept (or that there is none). Asked once
    // the recorder is complete: the model must not be asked before it has
    // its preferences, or it would open the shared ones.
    property bool complete: false
    Component.onCompleted: root.complete = true
    Accessible.name: "Toggle Window shortcut, "
                     + (root.complete && recorderModel.displayText.length > 0 ? recorderModel.displayText : "none")
    Accessible.description: root.recording ? "Press a key combination, Escape to cancel, Backspace to clear"
                                           : "Press to record a shortcut"

    ShortcutRecorderModel {
        id: recorderModel
        preferences: root.preferences
    }

    onClicked: {
        root.recording = !root.recording
        if (root.recording)
            root.forceActiveFocus()
    }
    onActiveFocusChanged: if (!root.activeFocus) root.recording = false

    Keys.onPressed: (event) => {
        if (!root.recording)
            return
        event.accepted = true
        if (event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier) {
            root.recording = false
        } else if (event.key === Qt.Key_Backspace && event.modifiers === Qt.NoModifier) {
            recorderModel.clear()
            root.recording = false
        } else if (recorderModel.record(event.key, event.modifiers)) {
            root.recording = false
        }
    }
}
