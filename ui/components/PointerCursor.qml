import QtQuick
import Kestrella.Components

// The pointing hand over a link: entering pushes it onto the application's
// cursor stack, leaving pops it, exactly once each; a link that goes away
// under the pointer pops what it pushed.
HoverHandler {
    id: root

    property bool pushed: false

    onHoveredChanged: {
        if (root.hovered && !root.pushed) {
            CursorStack.pushPointingHand();
            root.pushed = true;
        } else if (!root.hovered && root.pushed) {
            CursorStack.pop();
            root.pushed = false;
        }
    }
    Component.onDestruction: {
        if (root.pushed)
            CursorStack.pop();
    }
}
