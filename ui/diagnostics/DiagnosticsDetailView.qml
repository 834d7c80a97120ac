import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Diagnostics

// One stored report: a header (version, collection time, a warning when it
// comes from another build) and five sections, Issues, System, Daemon,
// Driver and Logs. The report is read and decoded by its model; a report
// that does not load shows the reason instead.
Item {
    id: root
    // The report file's path.
    property string filePath
    readonly property DiagnosticsReportModel report: reportModel

    DiagnosticsReportModel {
        id: reportModel
        path: root.filePath
    }

    component SubHeading: Text {
        textFormat: Text.PlainText
        font.pixelSize: Tones.caption
        color: Tones.secondary
        Layout.topMargin: 4
    }
    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Tones.quaternaryFill
    }
    component Rows: Repeater {
        delegate: DiagnosticsInfoRow {
            required property var modelData
            Layout.fillWidth: true
            label: modelData.label
            value: modelData.value
            valueColor: Tones.of(modelData.tone)
        }
    }
    component Tag: Rectangle {
        property alias text: tagText.text
        property color textColor: Tones.secondary
        implicitWidth: tagText.implicitWidth + 12
        implicitHeight: tagText.implicitHeight + 4
        radius: 4
        color: Tones.quaternaryFill
        Text {
            textFormat: Text.PlainText
            id: tagText
            anchors.centerIn: parent
            font.pixelSize: Tones.caption2
            color: parent.textColor
        }
    }

    // Failure notice.
    ColumnLayout {
        objectName: "loadFailure"
        visible: reportModel.phase === "failed"
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 460)
        spacing: 12
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            name: "exclamationmark.triangle"
            color: Tones.orange
            Accessible.ignored: true
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Failed to load diagnostics"
            font.pixelSize: Tones.headline
            font.bold: true
            color: Tones.primary
        }
        Text {
            textFormat: Text.PlainText
            objectName: "loadError"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: reportModel.loadError
            font.pixelSize: Tones.caption
            color: Tones.secondary
        }
    }

    // Still loading.
    Row {
        visible: reportModel.phase === "loading" && root.filePath.length > 0
        anchors.centerIn: parent
        spacing: 8
        BusyIndicator { width: 20; height: 20; running: parent.visible }
        Text { text: "Loading..."; color: Tones.secondary; font.pixelSize: Tones.caption }
    }

    ScrollView {
        id: scroll
        objectName: "reportPage"
        visible: reportModel.phase === "loaded"
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            id: page
            width: scroll.availableWidth - 32
            x: 16
            spacing: 16

            // Header.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: 16
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: "Diagnostics Report"
                        font.pixelSize: Tones.title2
                        font.bold: true
                        color: Tones.primary
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Item { Layout.fillWidth: true }
                    Rectangle {
                        implicitWidth: versionText.implicitWidth + 16
                        implicitHeight: versionText.implicitHeight + 8
                        radius: 4
                        color: Tones.quaternaryFill
                        Text {
                            textFormat: Text.PlainText
                            id: versionText
                            objectName: "version"
                            anchors.centerIn: parent
                            text: "v" + reportModel.version
                            font.pixelSize: Tones.caption
                            color: Tones.secondary
                        }
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "collected"
                    text: reportModel.collectedText
                    font.pixelSize: Tones.subheadline
                    color: Tones.secondary
                }
                Rectangle {
                    objectName: "buildMismatch"
                    visible: reportModel.showBuildMismatch
                    Layout.fillWidth: true
                    implicitHeight: mismatchRow.implicitHeight + 20
                    radius: 8
                    color: Qt.rgba(Tones.orange.r, Tones.orange.g, Tones.orange.b, 0.15)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Warning: Different Build. Collected from build " + reportModel.buildHash
                    RowLayout {
                        id: mismatchRow
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 8
                        Symbol {
                            Layout.preferredWidth: 16
                            Layout.preferredHeight: 16
                            name: "exclamationmark.triangle.fill"
                            color: Tones.orange
                        }
                        ColumnLayout {
                            spacing: 2
                            Text { text: "Different Build"; font.pixelSize: Tones.subheadline; color: Tones.primary }
                            Text {
                                textFormat: Text.PlainText
                                text: "Collected from build " + reportModel.buildHash
                                font.pixelSize: Tones.caption
                                color: Tones.secondary
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
            }

            DiagnosticsSection {
                objectName: "issuesSection"
                Layout.fillWidth: true
                title: "Issues"
                icon: "exclamationmark.triangle"
                badge: reportModel.issues.length > 0 ? String(reportModel.issues.length) : ""
                expanded: reportModel.issuesOpen
                onToggled: open => reportModel.setExpanded("issues", open)

                Repeater {
                    model: reportModel.issues
                    delegate: IssueRow {
                        required property var modelData
                        Layout.fillWidth: true
                        severity: modelData.severity
                        code: modelData.code
                        component: modelData.component
                        message: modelData.message
                        suggestion: modelData.suggestion
                        hasSuggestion: modelData.hasSuggestion
                    }
                }
                RowLayout {
                    visible: reportModel.issues.length === 0
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    Symbol {
                        Layout.preferredWidth: 14
                        Layout.preferredHeight: 14
                        name: "checkmark.circle.fill"
                        color: Tones.green
                    }
                    Text { text: "No issues detected"; color: Tones.secondary; font.pixelSize: Tones.caption }
                }
            }

            DiagnosticsSection {
                objectName: "systemSection"
                Layout.fillWidth: true
                title: "System"
                icon: "desktopcomputer"
                expanded: reportModel.systemOpen
                onToggled: open => reportModel.setExpanded("system", open)

                Rows { model: reportModel.systemRows }
                Divider { visible: reportModel.outputDevices.length > 0 }
                SubHeading { visible: reportModel.outputDevices.length > 0; text: "Output Devices" }
                Repeater {
                    model: reportModel.outputDevices
                    delegate: RowLayout {
                        id: deviceRow
                        required property var modelData
                        Layout.fillWidth: true
                        Text { textFormat: Text.PlainText; text: deviceRow.modelData.name; font.pixelSize: Tones.caption; color: Tones.primary }
                        Item { Layout.fillWidth: true }
                        Tag { visible: deviceRow.modelData.isDefault; text: "default" }
                        Tag { visible: deviceRow.modelData.isKestrella; text: "kestrella"; textColor: Tones.accent }
                    }
                }
            }

            DiagnosticsSection {
                objectName: "daemonSection"
                visible: reportModel.hasDaemon
                Layout.fillWidth: true
                title: "Daemon"
                icon: "server.rack"
                expanded: reportModel.daemonOpen
                onToggled: open => reportModel.setExpanded("daemon", open)

                Rows { model: reportModel.daemonRows }
                Divider {}
                Rows { model: reportModel.daemonCountRows }
                Divider { visible: reportModel.ringRows.length > 0 }
                SubHeading { visible: reportModel.ringRows.length > 0; text: "Ring Buffer" }
                Rows { model: reportModel.ringRows }
            }

            DiagnosticsSection {
                objectName: "driverSection"
                visible: reportModel.hasDriver
                Layout.fillWidth: true
                title: "Driver"
                icon: "cpu"
                expanded: reportModel.driverOpen
                onToggled: open => reportModel.setExpanded("driver", open)

                Rows { model: reportModel.driverRows }
                Divider {}
                SubHeading { text: "Counters" }
                Rows { model: reportModel.counterRows }
            }

            DiagnosticsSection {
                objectName: "logsSection"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                title: "Logs"
                icon: "doc.text"
                badge: reportModel.logsBadge
                expanded: reportModel.logsOpen
                onToggled: open => reportModel.setExpanded("logs", open)

                Text {
                    visible: !reportModel.hasLogs
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    text: "No logs collected"
                    color: Tones.secondary
                    font.pixelSize: Tones.caption
                }
                Repeater {
                    model: reportModel.hasLogs ? reportModel.logs : []
                    delegate: LogGroup {
                        required property var modelData
                        Layout.fillWidth: true
                        title: modelData.title
                        countText: modelData.countText
                        lines: modelData.lines
                    }
                }
                Divider { visible: reportModel.hasLogs && reportModel.collectionErrors.length > 0 }
                Text {
                    visible: reportModel.hasLogs && reportModel.collectionErrors.length > 0
                    text: "Collection Errors"
                    font.pixelSize: Tones.caption
                    color: Tones.orange
                }
                Repeater {
                    model: reportModel.hasLogs ? reportModel.collectionErrors : []
                    delegate: Text {
                        textFormat: Text.PlainText
                        required property string modelData
                        text: modelData
                        font.pixelSize: Tones.caption2
                        color: Tones.secondary
                    }
                }
            }
        }
    }
}
