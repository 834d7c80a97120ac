import QtQuick
import QtQuick.Controls

// A row with a button that runs an action; while loading, a progress
// indicator takes the button's place.
SettingsControlRow {
    id: root

    property string buttonTitle

    signal triggered()

    Button {
        objectName: "button"
        text: root.buttonTitle
        implicitHeight: 26
        // Several rows share a title ("Clear..."): the row says what it clears.
        Accessible.name: root.buttonTitle
        Accessible.description: root.label
        onClicked: root.triggered()
    }
}
