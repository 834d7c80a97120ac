import QtQuick
import QtQuick.Layouts
import Kestrella.Components

// The shared banner layout: an icon area (36 × 24), the message (at most
// two lines, taking the free width) and trailing controls, on a tinted
// glass background, with the list's 44-point side margins in the panel
// (a settings page has margins of its own and sets none).
Item {
    id: root

    property color tint: "#0a84ff"
    property real sideMargin: 44
    property string message: ""
    property Component leading: null
    property Component trailing: null

    implicitWidth: 550
    implicitHeight: content.implicitHeight + 8
    // A notification: a reader announces it when it appears (a reader
    // speaks a notification whose "showing" state is set). Its controls are
    // inside it.
    Accessible.role: Accessible.Notification
    // Told once its visibility (and so its place in the tree) has changed.
    onVisibleChanged: if (root.visible) shownNotice.restart()
    Timer {
        id: shownNotice
        interval: 0
        onTriggered: Assistive.announceShown(root)
    }
    // Hidden, its controls neither keep the focus nor act.
    enabled: root.visible

    SystemPalette { id: palette }

    TintedGlassMaterial {
        anchors.fill: parent
        anchors.leftMargin: root.sideMargin
        anchors.rightMargin: root.sideMargin
        tintColor: root.tint
        cornerRadius: 12
    }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: root.sideMargin + 12
        anchors.rightMargin: root.sideMargin + 12
        spacing: 12

        Loader {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 24
            sourceComponent: root.leading
        }
        Text {
            objectName: "message"
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 12
            color: palette.windowText
        }
        Loader {
            sourceComponent: root.trailing
        }
    }
}
