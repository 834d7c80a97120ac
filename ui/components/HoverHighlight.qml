import QtQuick

// A rounded highlight behind clickable content while the pointer is over
// it. The padding belongs to the element, so the padded area is also the
// hover area. When enabled, entering raises the enclosing element's hover
// flag through parentHoverRaised (never lowers it); a disabled highlight
// neither shows nor raises.
Item {
    id: root

    property real cornerRadius: 6
    property real horizontalPadding: 4
    property real verticalPadding: 4
    property bool highlightEnabled: true
    readonly property bool isHovering: hover.hovered && root.highlightEnabled
    default property alias content: holder.data

    // A control the keyboard reaches: Tab stops on it, a ring shows the
    // focus, and Space or Return activates it (keyActivated).
    property bool focusable: false

    // The item that takes the keyboard focus for this control when it is
    // not the highlight itself (an AccessibleControl laid over it, so that
    // the element a reader hears is the one that is focused): the ring
    // shows while it has the focus.
    property Item focusOwner: null
    readonly property bool showsFocus: root.activeFocus || (root.focusOwner !== null && root.focusOwner.activeFocus)

    signal parentHoverRaised()
    signal keyActivated()

    activeFocusOnTab: root.focusable && root.enabled
    Keys.onPressed: (event) => {
        if (!root.focusable)
            return;
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            root.keyActivated();
            event.accepted = true;
        }
    }

    // The element wraps one view, as a modifier does: its size plus the padding.
    readonly property Item wrapped: holder.children.length > 0 ? holder.children[0] : null
    implicitWidth: (root.wrapped ? root.wrapped.width : 0) + 2 * root.horizontalPadding
    implicitHeight: (root.wrapped ? root.wrapped.height : 0) + 2 * root.verticalPadding

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        objectName: "highlight"
        anchors.fill: parent
        radius: root.cornerRadius
        antialiasing: true
        color: palette.highlight
        opacity: root.isHovering ? 0.15 : 0
    }

    Item {
        id: holder
        x: root.horizontalPadding
        y: root.verticalPadding
        width: Math.max(0, root.width - 2 * root.horizontalPadding)
        height: Math.max(0, root.height - 2 * root.verticalPadding)
    }

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hover.hovered && root.highlightEnabled)
                root.parentHoverRaised();
        }
    }

    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        visible: root.showsFocus
        radius: root.cornerRadius
        antialiasing: true
        color: "transparent"
        border.width: 2
        border.color: palette.highlight
    }
}
