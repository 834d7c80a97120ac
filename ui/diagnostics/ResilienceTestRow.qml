import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components

// One test of the suite: its state mark, its name (with the failure below
// it when it failed) and its duration or state text. Hovering shows what
// the test does.
Item {
    id: root
    property string name
    property string testDescription
    // "pending", "running", "passed", "failed" or "skipped".
    property string status: "pending"
    property string errorText
    property string resultText

    implicitHeight: row.implicitHeight + 12
    implicitWidth: row.implicitWidth + 16

    HoverHandler { id: hover }
    HelpTip {
        text: root.testDescription
        visible: hover.hovered && root.testDescription.length > 0
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 8

        Item {
            objectName: "mark"
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            Symbol {
                anchors.fill: parent
                visible: root.status === "passed" || root.status === "failed" || root.status === "skipped"
                name: root.status === "passed" ? "checkmark.circle.fill"
                    : root.status === "failed" ? "xmark.circle.fill" : "minus.circle.fill"
                color: root.status === "passed" ? Tones.green : root.status === "failed" ? Tones.red : Tones.orange
            }
            BusyIndicator {
                anchors.fill: parent
                visible: root.status === "running"
                running: visible
                padding: 0
            }
            Rectangle {
                visible: root.status === "pending"
                anchors.centerIn: parent
                width: 8
                height: 8
                radius: 4
                color: Tones.tertiary
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.name
                font.pixelSize: Tones.caption
                color: Tones.primary
                // The sidebar is narrow: a long name wraps, never cut.
                wrapMode: Text.Wrap
            }
            Text {
                textFormat: Text.PlainText
                objectName: "failure"
                visible: root.status === "failed"
                Layout.fillWidth: true
                text: root.errorText
                font.pixelSize: Tones.caption2
                color: Tones.red
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 3
            }
        }
        Text {
            textFormat: Text.PlainText
            objectName: "result"
            visible: root.resultText.length > 0
            text: root.resultText
            font.pixelSize: Tones.caption2
            color: root.status === "passed" ? Tones.green : root.status === "failed" ? Tones.red
                : root.status === "skipped" ? Tones.orange : Tones.blue
        }
    }
}
