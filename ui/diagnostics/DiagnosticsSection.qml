import QtQuick
import QtQuick.Layouts
import Kestrella.Components

// A titled panel the user folds and unfolds. Whether it is open belongs to
// the caller: `expanded` comes in, and a click asks through toggled().
Rectangle {
    id: root
    property string title
    property string icon
    // No badge when empty.
    property string badge
    property bool expanded: true
    // The panel's body.
    default property alias content: body.data
    signal toggled(bool open)

    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: Tones.quaternaryFill

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 0

        Item {
            objectName: "sectionHeader"
            Layout.fillWidth: true
            implicitHeight: headerRow.implicitHeight
            Accessible.role: Accessible.Heading
            Accessible.name: root.title
            Accessible.onPressAction: root.toggled(!root.expanded)
            RowLayout {
                id: headerRow
                anchors.fill: parent
                spacing: 8
                Symbol {
                    Layout.preferredWidth: 10
                    Layout.preferredHeight: 10
                    name: "chevron.down"
                    color: Tones.secondary
                    rotation: root.expanded ? 0 : -90
                }
                Item {
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 16
                    Symbol {
                        anchors.centerIn: parent
                        width: 16
                        height: 16
                        name: root.icon
                        color: Tones.accent
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    text: root.title
                    font.pixelSize: Tones.headline
                    font.bold: true
                    color: Tones.primary
                }
                Rectangle {
                    objectName: "badge"
                    visible: root.badge.length > 0
                    implicitWidth: badgeText.implicitWidth + 12
                    implicitHeight: badgeText.implicitHeight + 4
                    radius: 8
                    color: Tones.quaternaryFill
                    Text {
                        textFormat: Text.PlainText
                        id: badgeText
                        anchors.centerIn: parent
                        text: root.badge
                        font.pixelSize: Tones.caption2
                        color: Tones.primary
                    }
                }
                Item { Layout.fillWidth: true }
            }
            MouseArea {
                anchors.fill: parent
                onClicked: root.toggled(!root.expanded)
            }
        }
        ColumnLayout {
            id: body
            objectName: "sectionBody"
            visible: root.expanded
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 8
        }
    }
}
