import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A row with a stepper. The value comes as text (it may be larger than a
// QML number holds) and is shown as stored, also outside the range; the
// buttons report a step (stepped), the model decides the new value.
SettingsControlRow {
    id: root

    property string value: "0"
    property string suffix
    property bool canIncrease: true
    property bool canDecrease: true

    signal stepped(int direction)

    readonly property string title: root.value + root.suffix
    readonly property string accessibleValue: root.suffix.length > 0 ? root.value + " " + root.suffix : root.value

    RowLayout {
        objectName: "stepper"
        width: 100
        spacing: 4
        Accessible.role: Accessible.SpinBox
        Accessible.name: root.label

        Text {
            objectName: "title"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: root.title
            textFormat: Text.PlainText
            elide: Text.ElideLeft
            font.pixelSize: 12
        }
        Button {
            objectName: "decrease"
            text: "\u2212"
            enabled: root.canDecrease
            implicitWidth: 24
            implicitHeight: 22
            onClicked: root.stepped(-1)
        }
        Button {
            objectName: "increase"
            text: "+"
            enabled: root.canIncrease
            implicitWidth: 24
            implicitHeight: 22
            onClicked: root.stepped(1)
        }
    }
}
