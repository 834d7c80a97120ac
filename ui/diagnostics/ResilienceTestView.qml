import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components

// The resilience suite in the diagnostics window: a header that starts or
// cancels a run, one row per test, and the run's progress or summary.
ColumnLayout {
    id: root
    // The ResilienceTestRunner (also the list of tests).
    property var runner: null

    readonly property bool running: root.runner ? root.runner.isRunning : false
    readonly property int total: root.runner ? root.runner.total : 0
    readonly property int completed: root.runner ? root.runner.completed : 0
    readonly property int passed: root.runner ? root.runner.passed : 0
    readonly property int failed: root.runner ? root.runner.failed : 0

    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        Text {
            text: "RESILIENCE TESTS"
            font.pixelSize: Tones.caption
            color: Tones.secondary
            Accessible.role: Accessible.Heading
            Accessible.name: "Resilience tests"
        }
        Item { Layout.fillWidth: true }
        PushButton {
            objectName: "runButton"
            flat: true
            padding: 2
            font.pixelSize: Tones.caption
            text: root.running ? "Cancel" : "Run All"
            palette.buttonText: root.running ? Tones.red : Tones.accent
            onClicked: {
                if (!root.runner)
                    return
                if (root.running)
                    root.runner.cancel()
                else
                    root.runner.start()
            }
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: list.implicitHeight
        radius: 8
        color: Tones.quaternaryFill
        clip: true
        Column {
            id: list
            width: parent.width
            Repeater {
                model: root.runner
                delegate: Column {
                    id: entry
                    required property int index
                    required property string name
                    required property string description
                    required property string status
                    required property string errorText
                    required property string resultText
                    width: list.width // qmllint disable unqualified
                    IndentedDivider {
                        visible: entry.index > 0
                        width: parent.width
                        leading: 8
                    }
                    ResilienceTestRow {
                        width: parent.width
                        name: entry.name
                        testDescription: entry.description
                        status: entry.status
                        errorText: entry.errorText
                        resultText: entry.resultText
                    }
                }
            }
        }
    }

    RowLayout {
        objectName: "statusLine"
        visible: root.running || root.completed > 0
        spacing: 4
        BusyIndicator {
            visible: root.running
            running: visible
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            padding: 0
        }
        Symbol {
            visible: !root.running
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            name: root.failed > 0 ? "xmark.circle.fill" : "checkmark.circle.fill"
            color: root.failed > 0 ? Tones.red : Tones.green
        }
        Text {
            textFormat: Text.PlainText
            objectName: "statusText"
            font.pixelSize: Tones.caption
            text: root.running ? "Running tests... (" + root.completed + "/" + root.total + ")"
                : root.failed > 0 ? root.failed + " failed, " + root.passed + " passed"
                : "All " + root.passed + " tests passed"
            color: root.running ? Tones.secondary : root.failed > 0 ? Tones.red : Tones.green
        }
    }
}
