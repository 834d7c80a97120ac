import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Settings

// The About view's update control, following the shared release checker:
// a spinner while it checks, the newer version with its download, "You're
// up to date" with "Check Again", else "Check for Updates".
Item {
    id: root
    objectName: "updateButton"

    property var updateChecker: UpdateCheckModel
    readonly property string checkerState: root.updateChecker ? root.updateChecker.state : "idle"

    Layout.fillWidth: true
    implicitWidth: column.implicitWidth + 80
    implicitHeight: column.implicitHeight + 24

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)

    // A button's content: its symbol, then its title.
    component SymbolLabel: Item {
        id: symbolLabel
        property string symbol
        property string label
        implicitWidth: symbolRow.implicitWidth
        implicitHeight: symbolRow.implicitHeight
        Row {
            id: symbolRow
            anchors.centerIn: parent
            spacing: 6
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                name: symbolLabel.symbol
                color: palette.buttonText
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: symbolLabel.label
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: palette.buttonText
            }
        }
    }

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: parent.width - 80
        spacing: 8

        ActivityIndicator {
            objectName: "checkingIndicator"
            Layout.alignment: Qt.AlignHCenter
            visible: root.checkerState === "checking"
            running: visible
            implicitWidth: 18
            implicitHeight: 18
        }
        Text {
            objectName: "statusText"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            visible: root.checkerState === "updateAvailable" || root.checkerState === "upToDate"
            text: root.checkerState === "updateAvailable" ? "Version " + root.updateChecker.version + " available"
                                                         : "You're up to date"
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 10
            color: root.secondary
        }
        PushButton {
            objectName: "downloadUpdateButton"
            Layout.alignment: Qt.AlignHCenter
            visible: root.checkerState === "updateAvailable"
            text: "Download Update"
            // The theme has no such name: the symbol is drawn by Symbol.
            contentItem: SymbolLabel { symbol: "square.and.arrow.down"; label: "Download Update" }
            onClicked: Qt.openUrlExternally(root.updateChecker.downloadUrl)
        }
        PushButton {
            objectName: "checkAgainButton"
            Layout.alignment: Qt.AlignHCenter
            visible: root.checkerState === "upToDate"
            text: "Check Again"
            contentItem: SymbolLabel { symbol: "arrow.clockwise"; label: "Check Again" }
            onClicked: root.updateChecker.checkForUpdates()
        }
        PushButton {
            objectName: "checkForUpdatesButton"
            Layout.alignment: Qt.AlignHCenter
            visible: root.checkerState === "idle" || root.checkerState === "error"
            text: "Check for Updates"
            contentItem: SymbolLabel { symbol: "arrow.clockwise"; label: "Check for Updates" }
            onClicked: root.updateChecker.checkForUpdates()
        }
    }
}
