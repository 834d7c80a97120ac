import QtQuick

// One of the Apps tab's three filter chips: its label, a count badge when
// there is at least one application of its kind, on (accent) or off
// (secondary). A click toggles it.
Item {
    id: root

    property string label: ""
    property bool isSelected: true
    property int count: 0

    signal toggled()

    implicitWidth: content.implicitWidth + 20
    implicitHeight: content.implicitHeight + 12

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
    readonly property color tint: root.isSelected ? palette.highlight : root.secondary

    Accessible.role: Accessible.Button
    Accessible.name: root.label + ", " + root.count + (root.count === 1 ? " app" : " apps")
    // The state ("showing" or "hidden") leads the description, then the hint.
    Accessible.description: (root.isSelected ? "showing" : "hidden") + ". Activate to "
                            + (root.isSelected ? "hide" : "show") + " " + root.label.toLowerCase() + " apps"
    Accessible.checkable: true
    Accessible.checked: root.isSelected
    function accessiblePressAction() { root.toggled() }

    // Reached by Tab; Space or Return toggles it; the ring shows the focus.
    activeFocusOnTab: true
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            root.toggled()
            event.accepted = true
        }
    }

    Rectangle {
        objectName: "chipBackground"
        anchors.fill: parent
        radius: 6
        antialiasing: true
        color: root.isSelected ? Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.15)
                               : "transparent"
        border.width: root.activeFocus ? 2 : 1
        border.color: root.activeFocus ? palette.highlight : Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.3)
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 4

        Text {
            textFormat: Text.PlainText
            objectName: "chipLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            font.pixelSize: 11
            color: root.tint
        }
        Rectangle {
            objectName: "countBadge"
            visible: root.count >= 1
            anchors.verticalCenter: parent.verticalCenter
            width: countText.implicitWidth + 8
            height: countText.implicitHeight + 2
            radius: 4
            antialiasing: true
            color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.3)
            Text {
                textFormat: Text.PlainText
                id: countText
                anchors.centerIn: parent
                text: root.count
                font.pixelSize: 10
                color: root.tint
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: root.toggled()
    }
}
