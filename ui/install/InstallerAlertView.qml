import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components

// The content of the installer's alerts: an icon for the style, the message
// in bold, the informative text and the buttons, the first one the default
// (trailing, highlighted).
Item {
    id: root

    property string messageText
    property string informativeText
    property var buttons: []
    // "informational", "warning" or "critical".
    property string alertStyle: "informational"
    // The button chosen, -1 until one is.
    property int chosenIndex: -1

    signal buttonClicked(int index)

    function choose(index) {
        root.chosenIndex = index
        root.buttonClicked(index)
    }

    // Return and the keypad's Enter press the button with the keyboard
    // focus, else the default one, as a desktop alert does.
    focus: true
    Keys.onReturnPressed: root.pressDefault()
    Keys.onEnterPressed: root.pressDefault()
    function pressDefault() {
        if (root.buttons.length > 0)
            root.choose(0)
    }

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 40

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        anchors.fill: parent
        color: palette.window
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            spacing: 16
            Layout.fillWidth: true

            Symbol {
                objectName: "alertIcon"
                Layout.preferredWidth: 48
                Layout.preferredHeight: 48
                Layout.alignment: Qt.AlignTop
                name: root.alertStyle === "critical" ? "exclamationmark.circle.fill"
                    : root.alertStyle === "warning" ? "exclamationmark.triangle.fill" : "info.circle.fill"
                color: root.alertStyle === "critical" ? "#ff3b30"
                     : root.alertStyle === "warning" ? "#ff9500" : palette.highlight
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true

                Label {
                    textFormat: Text.PlainText
                    objectName: "messageText"
                    text: root.messageText
                    font.bold: true
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "informativeText"
                    text: root.informativeText
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            layoutDirection: Qt.RightToLeft

            Repeater {
                model: root.buttons
                delegate: PushButton {
                    id: alertButton
                    required property int index
                    required property string modelData
                    objectName: "alertButton" + alertButton.index
                    text: alertButton.modelData
                    highlighted: alertButton.index === 0
                    onClicked: root.choose(alertButton.index) // qmllint disable unqualified
                    Keys.onReturnPressed: root.choose(alertButton.index) // qmllint disable unqualified
                    Keys.onEnterPressed: root.choose(alertButton.index) // qmllint disable unqualified
                }
            }
            Item { Layout.fillWidth: true }
        }
    }
}
