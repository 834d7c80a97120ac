import QtQuick
import Kestrella.Components

// One stored report in the report list: its relative date and, once the
// report has been read, the number of issues it holds.
Item {
    id: root
    property string displayDate
    property string path
    // The report manager, which reads the issue count (-1: none shown).
    property var manager: null
    property int issueCount: -1

    implicitHeight: column.implicitHeight + 4
    implicitWidth: column.implicitWidth

    function loadIssueCount() {
        if (!root.manager || root.path.length === 0)
            return
        const count = root.manager.issueCount(root.path)
        // A failed read keeps what was there.
        if (count >= 0)
            root.issueCount = count
    }
    Component.onCompleted: loadIssueCount()
    onPathChanged: loadIssueCount()

    Column {
        id: column
        y: 2
        width: root.width
        spacing: 4
        Text {
            id: dateText
            textFormat: Text.PlainText
            objectName: "date"
            width: parent.width
            text: root.displayDate
            font.pixelSize: Tones.subheadline
            color: Tones.primary
            elide: Text.ElideRight
            maximumLineCount: 1

            // A date cut short shows in full under the pointer.
            HoverHandler { id: dateHover }
            HelpTip {
                objectName: "dateHelp"
                text: root.displayDate
                visible: dateHover.hovered && dateText.truncated
            }
        }
        Row {
            objectName: "issues"
            visible: root.issueCount >= 1
            spacing: 4
            Accessible.role: Accessible.StaticText
            Accessible.name: countText.text + " found"
            Symbol {
                width: 10
                height: 10
                anchors.verticalCenter: parent.verticalCenter
                name: "exclamationmark.circle.fill"
                color: Tones.orange
                Accessible.ignored: true
            }
            Text {
                textFormat: Text.PlainText
                id: countText
                objectName: "count"
                text: root.issueCount + " issue" + (root.issueCount === 1 ? "" : "s")
                font.pixelSize: Tones.caption2
                color: Tones.secondary
            }
        }
    }
}
