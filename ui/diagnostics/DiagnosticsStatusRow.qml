import QtQuick
import QtQuick.Layouts

// One line of the component status: a coloured dot, the component's name,
// its state in words and an optional action button.
Item {
    id: root
    property string label
    property string status
    property bool isOk: false
    // No button when empty.
    property string actionLabel
    property bool isDisabled: false
    signal action()

    implicitHeight: row.implicitHeight + 12
    implicitWidth: row.implicitWidth + 16
    Accessible.role: Accessible.StaticText
    Accessible.name: root.label + ": " + root.status + ", " + (root.isOk ? "OK" : "Issue")

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 8

        Rectangle {
            objectName: "dot"
            width: 6
            height: 6
            radius: 3
            color: root.isOk ? Tones.green : Tones.red
        }
        Text {
            textFormat: Text.PlainText
            text: root.label
            font.pixelSize: Tones.caption
            color: Tones.primary
            Layout.preferredWidth: 50
            elide: Text.ElideRight
        }
        Text {
            textFormat: Text.PlainText
            objectName: "status"
            text: root.status
            font.pixelSize: Tones.caption
            color: root.isOk ? Tones.green : Tones.red
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
        }
        Text {
            textFormat: Text.PlainText
            objectName: "action"
            visible: root.actionLabel.length > 0
            text: root.actionLabel
            font.pixelSize: Tones.caption
            color: root.isDisabled ? Tones.tertiary : Tones.accent
            opacity: actionArea.pressed ? 0.6 : 1
            Accessible.role: Accessible.Button
            Accessible.name: root.actionLabel + " " + root.label
            Accessible.onPressAction: if (!root.isDisabled) root.action()
            MouseArea {
                id: actionArea
                anchors.fill: parent
                enabled: !root.isDisabled
                onClicked: root.action()
            }
        }
    }
}
