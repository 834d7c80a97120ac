import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A settings row: the title (and an optional line under it) on the left,
// one control on the right, or a small progress indicator while the value
// behind it loads.
Item {
    id: root

    property string label
    // Empty: the row has no second line.
    property string description
    property bool isLoading: false
    default property alias control: holder.data

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 20

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Text {
                id: labelText
                objectName: "label"
                Layout.fillWidth: true
                text: root.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 12
                color: palette.windowText

                // A title cut short shows in full under the pointer.
                HoverHandler { id: labelHover }
                HelpTip {
                    objectName: "labelHelp"
                    text: root.label
                    visible: labelHover.hovered && labelText.truncated
                }
            }
            Text {
                objectName: "description"
                Layout.fillWidth: true
                visible: root.description.length > 0
                text: root.description
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 10
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
            }
        }

        BusyIndicator {
            objectName: "progress"
            visible: root.isLoading
            running: root.isLoading
            implicitWidth: 18
            implicitHeight: 18
        }

        // A positioner: its size follows the control it holds.
        Row {
            id: holder
            objectName: "control"
            visible: !root.isLoading
        }
    }
}
