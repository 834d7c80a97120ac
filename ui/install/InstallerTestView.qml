import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Install

// The installer self-test panel: the helper's status, the chosen package,
// Run Test / Cancel and the run's log. It owns its model.
Item {
    id: root

    property InstallerTestViewModel viewModel: InstallerTestViewModel {}

    implicitWidth: 420
    implicitHeight: column.implicitHeight

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
    readonly property color boxFill: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)
    readonly property color statusColor: root.viewModel.serviceEnabled ? "#34c759" : "#ff9500"

    FileDialog {
        id: packageDialog
        objectName: "packageDialog"
        title: "Select Kestrella PKG"
        nameFilters: ["Installer packages (*.pkg *.mpkg)"]
        fileMode: FileDialog.OpenFile
        onAccepted: root.viewModel.choosePackage(packageDialog.selectedFile)
    }

    Connections {
        target: root.viewModel
        function onChoosePackageRequested() { packageDialog.open() }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        Label {
            objectName: "header"
            text: "INSTALLER TEST"
            color: root.secondary
            font.pixelSize: 11
            Accessible.role: Accessible.Heading
            Accessible.name: "Installer test"
        }

        Rectangle {
            objectName: "statusBox"
            Layout.fillWidth: true
            implicitHeight: statusRow.implicitHeight + 12
            radius: 8
            color: root.boxFill
            Accessible.role: Accessible.StaticText
            Accessible.name: "Installer service status: " + root.viewModel.serviceStatusText

            RowLayout {
                id: statusRow
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 8

                Rectangle {
                    objectName: "statusDot"
                    width: 6
                    height: 6
                    radius: 3
                    color: root.statusColor
                    Accessible.ignored: true
                }
                Label {
                    text: "Service:"
                    font.pixelSize: 11
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "statusText"
                    text: root.viewModel.serviceStatusText
                    color: root.statusColor
                    font.pixelSize: 11
                }
                Item { Layout.fillWidth: true }
                PushButton {
                    objectName: "refreshButton"
                    text: "Refresh"
                    flat: true
                    Layout.minimumWidth: implicitWidth
                    font.pixelSize: 11
                    palette.buttonText: palette.highlight
                    onClicked: root.viewModel.refresh()
                }
            }
        }

        Rectangle {
            objectName: "packageBox"
            Layout.fillWidth: true
            implicitHeight: packageRow.implicitHeight + 12
            radius: 8
            color: root.boxFill

            RowLayout {
                id: packageRow
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 8

                Symbol {
                    name: "doc.zipper"
                    color: root.secondary
                    Layout.preferredWidth: 12
                    Layout.preferredHeight: 12
                    Accessible.ignored: true
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "packageName"
                    text: root.viewModel.hasSelection ? root.viewModel.selectedPKGName : "No PKG selected"
                    color: root.viewModel.hasSelection ? palette.windowText : root.secondary
                    font.pixelSize: 11
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
                PushButton {
                    objectName: "clearButton"
                    visible: root.viewModel.hasSelection
                    flat: true
                    padding: 2
                    implicitWidth: 20
                    Accessible.name: "Clear selection"
                    contentItem: Symbol {
                        name: "xmark.circle.fill"
                        color: root.secondary
                        implicitWidth: 12
                        implicitHeight: 12
                    }
                    onClicked: root.viewModel.clearSelection()
                }
                PushButton {
                    objectName: "selectButton"
                    text: "Select PKG..."
                    flat: true
                    Layout.minimumWidth: implicitWidth
                    font.pixelSize: 11
                    palette.buttonText: palette.highlight
                    onClicked: root.viewModel.selectPKG()
                }
            }
        }

        Row {
            objectName: "buttonRow"
            spacing: 6

            PushButton {
                objectName: "cancelButton"
                visible: root.viewModel.isRunning
                text: "Cancel"
                font.pixelSize: 11
                palette.buttonText: "#ff3b30"
                onClicked: root.viewModel.cancelTest()
            }
            PushButton {
                objectName: "runButton"
                visible: !root.viewModel.isRunning
                text: "Run Test"
                font.pixelSize: 11
                enabled: root.viewModel.canRunTest
                onClicked: root.viewModel.runTest()
            }
            BusyIndicator {
                objectName: "runningSpinner"
                visible: root.viewModel.isRunning
                running: visible
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                padding: 0
            }
        }

        Rectangle {
            objectName: "logBox"
            visible: logView.count > 0
            Layout.fillWidth: true
            implicitHeight: logColumn.implicitHeight
            radius: 8
            color: root.boxFill
            clip: true

            Column {
                id: logColumn
                anchors.left: parent.left
                anchors.right: parent.right

                Repeater {
                    id: logView
                    objectName: "logRows"
                    model: root.viewModel.logLines

                    delegate: Column {
                        id: logEntry
                        required property int index
                        required property string message
                        required property string status
                        width: parent ? parent.width : 0

                        IndentedDivider {
                            objectName: "logDivider"
                            visible: logEntry.index > 0
                            width: parent.width
                            leading: 8
                        }
                        InstallerTestLogRow {
                            width: parent.width
                            message: logEntry.message
                            status: logEntry.status
                        }
                    }
                }
            }
        }
    }
}
