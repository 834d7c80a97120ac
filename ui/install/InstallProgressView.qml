import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The "Installing..." window's content: the current step, centred, above a
// spinning indicator.
Item {
    id: root

    property string text: "Preparing..."

    implicitWidth: 400
    implicitHeight: 100

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        anchors.fill: parent
        color: palette.window
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            textFormat: Text.PlainText
            objectName: "progressLabel"
            text: root.text
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        BusyIndicator {
            objectName: "progressSpinner"
            running: true
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
        }
    }
}
