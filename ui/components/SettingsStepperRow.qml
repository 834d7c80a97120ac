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
    // The range, for assistive tools (the model decides each step).
    property real from: 0
    property real to: 0

    signal stepped(int direction)

    readonly property string title: root.value + root.suffix
    readonly property string accessibleValue: root.suffix.length > 0 ? root.value + " " + root.suffix : root.value

    RowLayout {
        id: stepper
        objectName: "stepper"
        width: 100
        spacing: 4
        // A spin box for assistive tools: the number through the value
        // interface (value, from, to, stepSize are what it reads), the
        // spoken value with its unit as the description, and increase and
        // decrease as its actions.
        readonly property real value: Number(root.value)
        readonly property real from: root.from
        readonly property real to: root.to
        readonly property real stepSize: 1
        Accessible.role: Accessible.SpinBox
        Accessible.name: root.label
        Accessible.description: root.accessibleValue
        Accessible.onIncreaseAction: if (root.canIncrease) root.stepped(1)
        Accessible.onDecreaseAction: if (root.canDecrease) root.stepped(-1)

        Text {
            objectName: "title"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: root.title
            textFormat: Text.PlainText
            elide: Text.ElideLeft
            font.pixelSize: 12
        }
        PushButton {
            objectName: "decrease"
            text: "\u2212"
            enabled: root.canDecrease
            Accessible.name: "Decrease " + root.label
            implicitWidth: 24
            implicitHeight: 22
            onClicked: root.stepped(-1)
        }
        PushButton {
            objectName: "increase"
            text: "+"
            enabled: root.canIncrease
            Accessible.name: "Increase " + root.label
            implicitWidth: 24
            implicitHeight: 22
            onClicked: root.stepped(1)
        }
    }
}
