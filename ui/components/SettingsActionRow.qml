import QtQuick
import QtQuick.Controls

// A row with a button that runs an action; while loading, a progress
// indicator takes the button's place.
SettingsControlRow {
    id: root

    property string buttonTitle

    signal triggered()

    PushButton {
        objectName: "button"
        text: root.buttonTitle
        implicitHeight: 26
        // Several rows share a title ("Clear..."): the button is named by
        // what it does, the row's label, and described by the row's line.
        Accessible.name: root.label
        Accessible.description: root.description
        onClicked: root.triggered()
    }
}
