import QtQuick
import QtQuick.Layouts
import Kestrella.Components

// One log excerpt: a closed group whose label gives the line count; open,
// every line in a block that scrolls sideways (at most 200 high).
ColumnLayout {
    id: root
    property string title
    property string countText
    property var lines: []
    property bool open: false
    spacing: 6

    Item {
        objectName: "logHeader"
        Layout.fillWidth: true
        implicitHeight: header.implicitHeight
        Accessible.role: Accessible.Button
        Accessible.name: root.title + ", " + root.countText
        Accessible.onPressAction: root.open = !root.open
        RowLayout {
            id: header
            anchors.fill: parent
            Symbol {
                Layout.preferredWidth: 10
                Layout.preferredHeight: 10
                name: "chevron.down"
                rotation: root.open ? 0 : -90
                color: Tones.secondary
            }
            Text { textFormat: Text.PlainText; text: root.title; font.pixelSize: Tones.caption; color: Tones.primary }
            Item { Layout.fillWidth: true }
            Text { textFormat: Text.PlainText; text: root.countText; font.pixelSize: Tones.caption2; color: Tones.secondary }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: root.open = !root.open
        }
    }
    Rectangle {
        objectName: "logBlock"
        visible: root.open
        Layout.fillWidth: true
        implicitHeight: Math.min(linesColumn.implicitHeight, 200) + 16
        radius: 4
        color: Tones.quaternaryFill
        clip: true
        Flickable {
            anchors.fill: parent
            anchors.margins: 8
            contentWidth: linesColumn.implicitWidth
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Column {
                id: linesColumn
                spacing: 2
                Repeater {
                    model: root.open ? root.lines : []
                    delegate: TextEdit {
                        required property string modelData
                        text: modelData
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.NoWrap
                        font.family: "monospace"
                        font.pixelSize: Tones.caption2
                        color: Tones.secondary
                    }
                }
            }
        }
    }
}
