import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components

// One line of the installer self-test's log: its status mark (a spinner
// while the step runs), the message (red for an error, at most two lines)
// and a flexible space.
Item {
    id: root

    // "info", "inProgress", "success" or "error".
    property string status: "info"
    property string message

    readonly property string statusWord: root.status === "inProgress" ? "In progress"
                                        : root.status === "success" ? "Success"
                                        : root.status === "error" ? "Error" : "Info"

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 12

    Accessible.role: Accessible.StaticText
    Accessible.name: root.statusWord + ": " + root.message

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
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
            objectName: "statusMark"
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            Layout.alignment: Qt.AlignVCenter

            BusyIndicator {
                objectName: "spinner"
                visible: root.status === "inProgress"
                running: visible
                anchors.centerIn: parent
                width: 16
                height: 16
                padding: 0
            }
            Symbol {
                objectName: "statusSymbol"
                visible: root.status !== "inProgress"
                anchors.fill: parent
                name: root.status === "success" ? "checkmark.circle.fill"
                    : root.status === "error" ? "xmark.circle.fill" : "info.circle"
                color: root.status === "success" ? "#34c759"
                     : root.status === "error" ? "#ff3b30"
                     : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "message"
            text: root.message
            color: root.status === "error" ? "#ff3b30" : palette.windowText
            font.pixelSize: 11
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
