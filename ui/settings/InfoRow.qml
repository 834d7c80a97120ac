import QtQuick
import QtQuick.Layouts

// One line of the About view's information card: the name on the left,
// its value on the right.
Item {
    id: root

    property string label
    property string value

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 16

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        Text {
            text: root.label
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: palette.windowText
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "value"
            Layout.maximumWidth: row.width / 2
            text: root.value
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 12
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
        }
    }
}
