import QtQuick
import QtQuick.Layouts

// A titled card: the heading in capitals above the rows, the rows on a
// faint rounded fill. The rows bring their own insets.
ColumnLayout {
    id: root

    property string title
    default property alias content: body.data

    spacing: 8

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Text {
        objectName: "heading"
        text: root.title.toUpperCase()
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
        Accessible.role: Accessible.Heading
        Accessible.name: root.title
    }

    Rectangle {
        objectName: "card"
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight
        radius: 10
        antialiasing: true
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)

        ColumnLayout {
            id: body
            width: parent.width
            spacing: 0
        }
    }
}
