import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Window
import Kestrella.Components
import Kestrella.Diagnostics

// The diagnostics window's content: a sidebar with the daemon's status and
// debug actions, the resilience tests, the installer self-test and the
// stored reports; the selected report beside it; a toolbar for collecting,
// exporting, deleting and showing reports; an error alert and three
// confirmations. Everything goes through the view model.
Item {
    id: root
    objectName: "diagnosticsView"
    // The DiagnosticsViewModel; its state, report manager and runner come
    // with it.
    property var viewModel: null
    // The installer self-test panel's QML file, loaded into the sidebar
    // when given.
    property string installerTestPanel: ""

    readonly property var appState: root.viewModel ? root.viewModel.state : null
    readonly property var manager: root.viewModel ? root.viewModel.manager : null
    readonly property int fileCount: root.manager ? root.manager.count : 0
    readonly property bool hasSelection: root.viewModel ? root.viewModel.selectedPath.length > 0 : false
    readonly property bool busy: root.viewModel ? (root.viewModel.isCheckingStatus || root.viewModel.isRestarting) : false
    readonly property bool collecting: root.viewModel ? root.viewModel.isCollecting : false

    implicitWidth: 800
    implicitHeight: 600

    Component.onCompleted: if (root.viewModel) root.viewModel.onAppear()

    // Escape and Ctrl+W close the window; an open dialog blocks them, so
    // there Escape is its Cancel. The focused control is kept in view.
    Shortcut {
        sequences: ["Escape", "Ctrl+W", "Ctrl+F4"]
        context: Qt.WindowShortcut
        onActivated: root.Window.window.close()
    }
    FocusInView {
        window: root.Window.window
    }

    Rectangle {
        anchors.fill: parent
        color: Tones.background
    }

    component DebugButton: Button {
        id: debugButton
        property string symbol
        property color tint: Tones.orange
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        font.pixelSize: Tones.caption2
        padding: 4
        contentItem: RowLayout {
            spacing: 4
            Item { Layout.fillWidth: true }
            Symbol {
                Layout.preferredWidth: 11
                Layout.preferredHeight: 11
                name: debugButton.symbol
                color: debugButton.tint
            }
            Text {
                textFormat: Text.PlainText
                text: debugButton.text
                font.pixelSize: Tones.caption2
                color: debugButton.enabled ? debugButton.tint : Tones.tertiary
                elide: Text.ElideRight
            }
            Item { Layout.fillWidth: true }
        }
    }
    component ToolButtonWithSymbol: ToolButton {
        id: toolButton
        property string symbol
        property string help
        font.pixelSize: Tones.caption
        HelpTip {
            text: toolButton.help
            visible: toolButton.hovered && toolButton.help.length > 0
        }
        contentItem: RowLayout {
            spacing: 4
            Symbol {
                Layout.preferredWidth: 13
                Layout.preferredHeight: 13
                name: toolButton.symbol
                color: toolButton.enabled ? Tones.primary : Tones.tertiary
            }
            Text {
                textFormat: Text.PlainText
                text: toolButton.text
                font.pixelSize: Tones.caption
                color: toolButton.enabled ? Tones.primary : Tones.tertiary
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ToolBar {
            objectName: "toolbar"
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 4
                Text {
                    text: "Diagnostics"
                    font.pixelSize: Tones.headline
                    font.bold: true
                    color: Tones.primary
                }
                Item { Layout.fillWidth: true }
                RowLayout {
                    objectName: "collectingItem"
                    visible: root.collecting
                    spacing: 8
                    BusyIndicator { Layout.preferredWidth: 14; Layout.preferredHeight: 14; running: parent.visible; padding: 0 }
                    Text { text: "Collecting..."; font.pixelSize: Tones.caption; color: Tones.secondary }
                }
                ToolButtonWithSymbol {
                    objectName: "showInFinder"
                    text: Qt.platform.os === "osx" ? "Show in Finder" : "Show in Files"
                    symbol: "folder"
                    help: Qt.platform.os === "osx" ? "Open diagnostics folder in Finder" : "Open diagnostics folder in Files"
                    onClicked: root.manager.revealInFinder()
                }
                ToolButtonWithSymbol {
                    objectName: "deleteAll"
                    visible: root.fileCount > 0
                    text: "Delete All"
                    symbol: "trash.fill"
                    help: "Delete all diagnostic reports"
                    onClicked: root.viewModel.showDeleteAllConfirmation = true
                }
                ToolSeparator {}
                ToolButtonWithSymbol {
                    objectName: "collectNew"
                    text: "Collect New"
                    symbol: "plus"
                    help: "Collect new diagnostics from daemon"
                    enabled: !root.collecting
                    onClicked: root.viewModel.collectDiagnostics()
                }
                ToolButtonWithSymbol {
                    objectName: "export"
                    visible: root.hasSelection
                    text: "Export"
                    symbol: "square.and.arrow.up"
                    help: "Export to a different location"
                    onClicked: exportDialog.open()
                }
                ToolButtonWithSymbol {
                    objectName: "delete"
                    visible: root.hasSelection
                    text: "Delete"
                    symbol: "trash"
                    help: "Delete this diagnostic report"
                    onClicked: root.viewModel.deleteFile(root.viewModel.selectedPath)
                }
            }
        }

        SplitView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: Qt.Horizontal

            // Sidebar.
            ScrollView {
                id: sidebar
                objectName: "sidebar"
                SplitView.minimumWidth: 220
                SplitView.preferredWidth: 260
                SplitView.maximumWidth: 320
                contentWidth: availableWidth
                clip: true

                ColumnLayout {
                    width: sidebar.availableWidth
                    spacing: 0

                    // Status panel.
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.topMargin: 12
                        Layout.bottomMargin: 8
                        spacing: 8
                        Text {
                            text: "STATUS"
                            font.pixelSize: Tones.caption
                            color: Tones.secondary
                            Accessible.role: Accessible.Heading
                            Accessible.name: "Status"
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: statusRows.implicitHeight
                            radius: 8
                            color: Tones.quaternaryFill
                            ColumnLayout {
                                id: statusRows
                                width: parent.width
                                spacing: 0
                                DiagnosticsStatusRow {
                                    objectName: "daemonRow"
                                    Layout.fillWidth: true
                                    label: "Daemon"
                                    isOk: root.appState ? root.appState.isConnected : false
                                    status: isOk ? "Connected" : "Disconnected"
                                    actionLabel: "Reconnect"
                                    isDisabled: root.busy
                                    onAction: root.viewModel.reconnect()
                                }
                                IndentedDivider { Layout.fillWidth: true; leading: 8 }
                                DiagnosticsStatusRow {
                                    objectName: "processRow"
                                    Layout.fillWidth: true
                                    label: "Process"
                                    status: root.viewModel ? root.viewModel.daemonStatus : ""
                                    isOk: status.indexOf("Running") >= 0
                                    actionLabel: "Restart"
                                    isDisabled: root.busy
                                    onAction: root.viewModel.restartDaemon()
                                }
                                IndentedDivider { Layout.fillWidth: true; leading: 8 }
                                DiagnosticsStatusRow {
                                    objectName: "socketRow"
                                    Layout.fillWidth: true
                                    label: "Socket"
                                    isOk: root.viewModel ? root.viewModel.socketFileExists : false
                                    status: isOk ? "Available" : "Missing"
                                    isDisabled: true
                                }
                                IndentedDivider { Layout.fillWidth: true; leading: 8 }
                                DiagnosticsStatusRow {
                                    objectName: "activeRow"
                                    Layout.fillWidth: true
                                    label: "Active"
                                    isOk: root.appState ? root.appState.isKestrellaDefault : false
                                    status: isOk ? "Yes" : "No"
                                    actionLabel: isOk ? "" : "Enable"
                                    isDisabled: root.busy
                                    onAction: root.viewModel.enableKestrella()
                                }
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "statusMessage"
                            visible: text.length > 0
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: root.viewModel ? root.viewModel.statusMessage : ""
                            font.pixelSize: Tones.caption
                            color: Tones.of(root.viewModel ? root.viewModel.statusColor : "secondary")
                        }
                        ToolButtonWithSymbol {
                            objectName: "viewLogs"
                            text: "View Logs"
                            symbol: "doc.text.magnifyingglass"
                            onClicked: root.viewModel.openLogsFolder()
                        }
                    }

                    // Debug actions.
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.bottomMargin: 8
                        spacing: 0
                        Item {
                            id: debugHeader
                            objectName: "debugActions"
                            property bool open: false
                            Layout.fillWidth: true
                            implicitHeight: debugLabel.implicitHeight + 4
                            Accessible.role: Accessible.Button
                            Accessible.name: "Debug Actions"
                            Accessible.onPressAction: debugHeader.open = !debugHeader.open
                            RowLayout {
                                id: debugLabel
                                anchors.fill: parent
                                spacing: 4
                                Symbol {
                                    Layout.preferredWidth: 10
                                    Layout.preferredHeight: 10
                                    name: "chevron.down"
                                    rotation: debugHeader.open ? 0 : -90
                                    color: Tones.orange
                                }
                                Symbol {
                                    Layout.preferredWidth: 12
                                    Layout.preferredHeight: 12
                                    name: "ant.circle"
                                    color: Tones.orange
                                }
                                Text { text: "Debug Actions"; font.pixelSize: Tones.caption; color: Tones.orange }
                                Item { Layout.fillWidth: true }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: debugHeader.open = !debugHeader.open
                            }
                        }
                        ColumnLayout {
                            visible: debugHeader.open
                            Layout.fillWidth: true
                            Layout.topMargin: 8
                            Layout.bottomMargin: 8
                            spacing: 6
                            RowLayout {
                                spacing: 8
                                DebugButton {
                                    objectName: "stopDaemon"
                                    enabled: !root.busy
                                    text: "Stop Daemon"; symbol: "stop.circle"
                                    onClicked: root.viewModel.stopDaemon()
                                }
                                DebugButton {
                                    objectName: "killDaemon"
                                    enabled: !root.busy
                                    text: "Kill Daemon"; symbol: "xmark.circle"; tint: Tones.red
                                    onClicked: root.viewModel.showKillConfirmation = true
                                }
                            }
                            RowLayout {
                                spacing: 8
                                DebugButton {
                                    objectName: "disconnect"
                                    enabled: !root.busy
                                    text: "Disconnect"; symbol: "network.slash"
                                    onClicked: root.viewModel.disconnectNow()
                                }
                                DebugButton {
                                    objectName: "removeSocket"
                                    enabled: !root.busy
                                    text: "Remove Socket"; symbol: "trash.circle"; tint: Tones.red
                                    onClicked: root.viewModel.showRemoveSocketConfirmation = true
                                }
                            }
                            RowLayout {
                                spacing: 8
                                DebugButton {
                                    objectName: "disable"
                                    enabled: !root.busy
                                    text: "Disable"; symbol: "speaker.slash"
                                    onClicked: root.viewModel.disableKestrella()
                                }
                                DebugButton {
                                    objectName: "corruptRequest"
                                    enabled: !root.busy
                                    text: "Corrupt Request"; symbol: "exclamationmark.triangle"
                                    onClicked: root.viewModel.sendCorruptRequestAction()
                                }
                            }
                        }
                    }

                    ResilienceTestView {
                        objectName: "resilienceTests"
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.bottomMargin: 8
                        runner: root.viewModel ? root.viewModel.testRunner : null
                    }

                    // The installer self-test panel goes here.
                    Loader {
                        objectName: "installerTestSlot"
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.bottomMargin: active ? 8 : 0
                        active: root.installerTestPanel.length > 0
                        source: root.installerTestPanel
                    }

                    IndentedDivider {
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                    }

                    // The reports.
                    Repeater {
                        objectName: "reportList"
                        model: root.manager ? root.manager.files : null
                        delegate: ItemDelegate {
                            id: reportItem
                            required property string path
                            required property string displayDate
                            Layout.fillWidth: true
                            highlighted: root.viewModel && root.viewModel.selectedPath === reportItem.path // qmllint disable unqualified
                            padding: 6
                            leftPadding: 12
                            onClicked: root.viewModel.selectedPath = reportItem.path // qmllint disable unqualified
                            contentItem: DiagnosticsListRow {
                                path: reportItem.path
                                displayDate: reportItem.displayDate
                                manager: root.manager // qmllint disable unqualified
                            }
                        }
                    }
                    ColumnLayout {
                        objectName: "noReports"
                        visible: root.fileCount === 0
                        Layout.fillWidth: true
                        Layout.margins: 16
                        Layout.topMargin: 24
                        spacing: 16
                        Symbol {
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 28
                            name: "doc.text.magnifyingglass"
                            color: Tones.secondary
                            Accessible.ignored: true
                        }
                        Text {
                            Layout.alignment: Qt.AlignHCenter
                            text: "No diagnostics"
                            font.pixelSize: Tones.headline
                            font.bold: true
                            color: Tones.secondary
                        }
                        Text {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: "Click \u201CCollect New\u201D to create one"
                            font.pixelSize: Tones.caption
                            color: Tones.secondary
                        }
                    }
                }
            }

            // Report pane.
            Item {
                objectName: "reportPane"
                SplitView.fillWidth: true

                DiagnosticsDetailView {
                    objectName: "detailView"
                    anchors.fill: parent
                    visible: root.hasSelection
                    filePath: root.viewModel ? root.viewModel.selectedPath : ""
                }
                ColumnLayout {
                    objectName: "selectInvitation"
                    visible: !root.hasSelection
                    anchors.centerIn: parent
                    spacing: 16
                    Symbol {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        name: "stethoscope"
                        color: Tones.secondary
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Select a diagnostic report"
                        font.pixelSize: Tones.headline
                        font.bold: true
                        color: Tones.secondary
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Or collect a new one to get started"
                        font.pixelSize: Tones.subheadline
                        color: Tones.secondary
                    }
                    PushButton {
                        objectName: "collectNewProminent"
                        Layout.alignment: Qt.AlignHCenter
                        visible: root.fileCount === 0
                        highlighted: true
                        enabled: !root.collecting
                        text: "Collect New"
                        onClicked: root.viewModel.collectDiagnostics()
                    }
                }
            }
        }
    }

    // The error alert: up while the view model holds a message.
    Dialog {
        id: errorAlert
        objectName: "errorAlert"
        title: "Error"
        anchors.centerIn: parent
        modal: true
        width: 420
        visible: root.viewModel ? root.viewModel.hasError : false
        closePolicy: Popup.NoAutoClose
        standardButtons: Dialog.Ok
        // The alert takes the keyboard focus as it opens, on its "OK", which
        // Return and the keypad's Enter press as Space does.
        focus: true
        Component.onCompleted: {
            const ok = errorAlert.standardButton(Dialog.Ok)
            ok.Keys.returnPressed.connect(() => ok.clicked())
            ok.Keys.enterPressed.connect(() => ok.clicked())
        }
        // The button box keeps its buttons in a focus scope of its own.
        onOpened: errorAlert.standardButton(Dialog.Ok).forceActiveFocus()
        onAccepted: root.viewModel.dismissError()
        Label {
            textFormat: Text.PlainText
            objectName: "errorText"
            width: parent.width
            wrapMode: Text.Wrap
            text: root.viewModel ? root.viewModel.errorMessage : ""
        }
    }

    component Confirmation: Dialog {
        id: confirmation
        property string message
        property string destructiveText
        signal confirmed()
        anchors.centerIn: parent
        modal: true
        width: 420
        // The dialog takes the keyboard focus as it opens (on its "Cancel"),
        // so that a reader announces it; its explanation is its description.
        focus: true
        standardButtons: Dialog.Ok | Dialog.Cancel
        Component.onCompleted: {
            const button = confirmation.standardButton(Dialog.Ok)
            button.text = Qt.binding(() => confirmation.destructiveText)
            button.objectName = "destructive"
            button.palette.buttonText = Tones.red
            // A popup is no item: its item is the element a reader finds.
            const dialogItem = confirmation.contentItem.parent
            dialogItem.Accessible.name = Qt.binding(() => confirmation.title)
            dialogItem.Accessible.description = Qt.binding(() => confirmation.message)
            const cancel = confirmation.standardButton(Dialog.Cancel)
            // Return and Enter press the button with the focus, as Space does.
            for (const each of [button, cancel]) {
                each.Keys.returnPressed.connect(() => each.clicked())
                each.Keys.enterPressed.connect(() => each.clicked())
            }
        }
        Label {
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: confirmation.message
        }
        // The button box keeps its buttons in a focus scope of its own.
        onOpened: confirmation.standardButton(Dialog.Cancel).forceActiveFocus()
        onAccepted: confirmation.confirmed()
    }

    Confirmation {
        objectName: "deleteAllConfirmation"
        title: "Delete All Diagnostics?"
        destructiveText: "Delete All"
        message: "This will delete all " + root.fileCount + " diagnostic reports. This action cannot be undone."
        visible: root.viewModel ? root.viewModel.showDeleteAllConfirmation : false
        onClosed: if (root.viewModel) root.viewModel.showDeleteAllConfirmation = false
        onConfirmed: root.viewModel.deleteAllFiles()
    }
    Confirmation {
        objectName: "killConfirmation"
        title: "Kill Daemon?"
        destructiveText: "Kill Process"
        message: "Force kill the daemon process (SIGKILL). The service will restart automatically."
        visible: root.viewModel ? root.viewModel.showKillConfirmation : false
        onClosed: if (root.viewModel) root.viewModel.showKillConfirmation = false
        onConfirmed: root.viewModel.killDaemon()
    }
    Confirmation {
        objectName: "removeSocketConfirmation"
        title: "Remove Socket?"
        destructiveText: "Remove Socket"
        message: "Delete the Unix socket file. New connections will fail until daemon restarts."
        visible: root.viewModel ? root.viewModel.showRemoveSocketConfirmation : false
        onClosed: if (root.viewModel) root.viewModel.showRemoveSocketConfirmation = false
        onConfirmed: root.viewModel.removeSocket()
    }

    FileDialog {
        id: exportDialog
        title: "Export Diagnostics"
        fileMode: FileDialog.SaveFile
        nameFilters: ["JSON (*.json)"]
        defaultSuffix: "json"
        currentFile: root.viewModel ? root.viewModel.exportProposal : ""
        onAccepted: root.viewModel.exportSelected(String(selectedFile))
    }
}
