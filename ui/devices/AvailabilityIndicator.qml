import QtQuick

// The status line's "Available" mark: a small green dot and the word.
Row {
    spacing: 4

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        objectName: "dot"
        anchors.verticalCenter: parent.verticalCenter
        width: 6
        height: 6
        radius: 3
        color: "#34c759"
        Accessible.ignored: true
    }
    Text {
        text: "Available"
        textFormat: Text.PlainText
        font.pixelSize: 10
        color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    }
}
