import QtQuick
import QtQuick.Layouts
import Kestrella.Components

// One detected problem, coloured by its severity.
Rectangle {
    id: root
    property string severity: "info"
    property string code
    property string component
    property string message
    property string suggestion
    property bool hasSuggestion: false

    readonly property color tint: severity === "error" ? Tones.red : severity === "warning" ? Tones.orange : Tones.blue
    readonly property string symbolName: severity === "error" ? "xmark.circle.fill"
        : severity === "warning" ? "exclamationmark.triangle.fill" : "info.circle.fill"
    readonly property string spokenName: severity === "error" ? "Error" : severity === "warning" ? "Warning" : "Info"

    implicitHeight: row.implicitHeight + 16
    implicitWidth: row.implicitWidth + 16
    radius: 6
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
    Accessible.role: Accessible.StaticText
    Accessible.name: root.spokenName + ": " + root.message

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8
        Item {
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            Layout.alignment: Qt.AlignTop
            Symbol {
                objectName: "severitySymbol"
                anchors.fill: parent
                name: root.symbolName
                color: root.tint
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 4
            RowLayout {
                Text {
                    textFormat: Text.PlainText
                    text: "[" + root.code + "]"
                    font.pixelSize: Tones.caption2
                    color: Tones.secondary
                }
                Rectangle {
                    implicitWidth: componentText.implicitWidth + 8
                    implicitHeight: componentText.implicitHeight
                    radius: 2
                    color: Tones.quaternaryFill
                    Text {
                        textFormat: Text.PlainText
                        id: componentText
                        anchors.centerIn: parent
                        text: root.component
                        font.pixelSize: Tones.caption2
                        color: Tones.secondary
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                objectName: "message"
                Layout.fillWidth: true
                text: root.message
                wrapMode: Text.Wrap
                font.pixelSize: Tones.caption
                color: Tones.primary
            }
            Text {
                textFormat: Text.PlainText
                objectName: "suggestion"
                visible: root.hasSuggestion
                Layout.fillWidth: true
                text: root.suggestion
                wrapMode: Text.Wrap
                font.pixelSize: Tones.caption2
                font.italic: true
                color: Tones.secondary
            }
        }
    }
}
