import QtQuick
import QtQuick.Layouts
import Kestrella.Components

// One link of the About view's contact card: the whole row opens the
// address with the system's handler (browser or mail client).
Item {
    id: root

    // { url, label, icon }
    property var link: ({ url: "", label: "", icon: "" })

    Layout.fillWidth: true
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 16
    Accessible.role: Accessible.Link
    Accessible.name: root.link.label
    Accessible.description: "Opens in browser"
    Accessible.onPressAction: Qt.openUrlExternally(root.link.url)

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        Item {
            implicitWidth: 20
            implicitHeight: 14
            Symbol {
                anchors.centerIn: parent
                width: 14
                height: 14
                name: root.link.icon
                color: palette.highlight
            }
        }
        Text {
            text: root.link.label
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: palette.windowText
        }
        Item { Layout.fillWidth: true }
        Symbol {
            width: 9
            height: 9
            name: "arrow.up.right"
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
        }
    }

    HoverHandler { cursorShape: Qt.PointingHandCursor }
    TapHandler { onTapped: Qt.openUrlExternally(root.link.url) }
}
