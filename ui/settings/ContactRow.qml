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
        // The link leaves the application: a diagonal arrow (the icon theme
        // has none; its nearest, an upward arrow, read as a chevron).
        Text {
            objectName: "leavesArrow"
            text: "\u2197"
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
            Accessible.ignored: true
        }
    }

    // Reached by Tab; Space or Return opens it; the ring shows the focus.
    activeFocusOnTab: true
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            Qt.openUrlExternally(root.link.url)
            event.accepted = true
        }
    }
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        visible: root.activeFocus
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: palette.highlight
    }

    HoverHandler { cursorShape: Qt.PointingHandCursor }
    TapHandler { onTapped: Qt.openUrlExternally(root.link.url) }
}
