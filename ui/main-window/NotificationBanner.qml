import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.MainWindow

// One in-app notification: its kind's icon and colour, the message, an
// optional underlined action and the close button. The message wraps, also
// inside a long word such as a file name, over up to four lines, so that a
// name in it is read whole at the panel's width; what still does not fit is
// in the tooltip and the spoken name.
// The action runs its handler once and then dismisses the banner.
// It comes in from the top edge while fading in and leaves the same way
// (0.2 s); with reduce motion on it only fades.
Item {
    id: root
    objectName: "notificationBanner"

    // The state's currentNotification: message, type, actionLabel.
    property var notification: ({})
    // Whether there is a notification to show; the banner stays visible
    // until its way out has ended.
    property bool shown: false
    readonly property bool reduceMotion: Environment.reduceMotion
    readonly property real slideOffset: slide.y
    // What the banner shows: the last notification with a message, kept
    // while the banner leaves after the notification itself is gone.
    property var held: ({})
    onNotificationChanged: if (root.notification.message !== undefined) root.held = root.notification
    signal dismissed()
    signal actionTriggered()

    visible: false
    opacity: 0
    transform: Translate { id: slide }

    function appear() {
        leaving.stop()
        root.visible = true
        arriving.start()
    }
    function leave() {
        arriving.stop()
        if (root.visible) leaving.start()
    }
    onShownChanged: root.shown ? root.appear() : root.leave()
    Component.onCompleted: {
        if (root.notification.message !== undefined) root.held = root.notification
        if (root.shown) root.appear()
    }

    ParallelAnimation {
        id: arriving
        NumberAnimation { target: root; property: "opacity"; from: 0; to: 1; duration: 200; easing.type: Easing.InOutQuad }
        NumberAnimation {
            target: slide; property: "y"; to: 0; duration: 200; easing.type: Easing.InOutQuad
            from: root.reduceMotion ? 0 : -root.height
        }
    }
    SequentialAnimation {
        id: leaving
        ParallelAnimation {
            NumberAnimation { target: root; property: "opacity"; to: 0; duration: 200; easing.type: Easing.InOutQuad }
            NumberAnimation {
                target: slide; property: "y"; duration: 200; easing.type: Easing.InOutQuad
                to: root.reduceMotion ? 0 : -root.height
            }
        }
        PropertyAction { target: root; property: "visible"; value: false }
        PropertyAction { target: slide; property: "y"; value: 0 }
    }

    readonly property string kind: root.held.type || "info"
    readonly property color kindColor: root.kind === "error" ? "#ff3b30" : root.kind === "warning" ? "#ff9500" : "#0a84ff"
    readonly property string iconName: root.kind === "error" ? "exclamationmark.triangle.fill"
                                      : root.kind === "warning" ? "exclamationmark.circle.fill" : "info.circle.fill"
    readonly property string actionLabel: root.held.actionLabel || ""

    implicitWidth: 550
    implicitHeight: content.implicitHeight + 8
    // Announced when it appears, as a reader announces a notification.
    Accessible.role: Accessible.Notification
    onVisibleChanged: if (root.visible) shownNotice.restart()
    Timer {
        id: shownNotice
        interval: 0
        onTriggered: Assistive.announceShown(root)
    }
    // Hidden (or on its way out), its buttons do nothing.
    enabled: root.visible && root.shown
    Accessible.name: BannerText.spokenKind(root.kind) + ": " + (root.held.message || "")
    // Out of assistive tools' tree while hidden.
    Accessible.ignored: !root.visible

    SystemPalette { id: palette }

    TintedGlassMaterial {
        anchors.fill: parent
        anchors.leftMargin: 44
        anchors.rightMargin: 44
        tintColor: root.kindColor
        cornerRadius: 12
    }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 44 + 12
        anchors.rightMargin: 44 + 12
        spacing: 12

        Item {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 24
            Accessible.ignored: true
            Symbol {
                objectName: "kindIcon"
                anchors.centerIn: parent
                width: 20
                height: 20
                name: root.iconName
                color: root.kindColor
            }
        }
        Text {
            id: messageText
            objectName: "message"
            Accessible.ignored: true
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            text: root.held.message || ""
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: 4
            elide: Text.ElideRight
            font.pixelSize: 12
            color: palette.windowText
            HoverHandler { id: messageHover }
            ToolTip.visible: messageHover.hovered && messageText.truncated
            ToolTip.text: root.held.message || ""
            ToolTip.delay: 500
        }
        Text {
            textFormat: Text.PlainText
            objectName: "actionButton"
            visible: root.actionLabel !== ""
            text: root.actionLabel
            font.pixelSize: 12
            font.underline: true
            color: palette.windowText
            Accessible.role: Accessible.Button
            Accessible.name: root.actionLabel
            Accessible.ignored: !root.visible
            function accessiblePressAction() { root.actionTriggered() }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.actionTriggered()
            }
        }
        BannerDismissButton {
            objectName: "dismissButton"
            Accessible.ignored: !root.visible
            onClicked: root.dismissed()
        }
    }
}
