import QtQuick

// Keeps the keyboard focus in sight: when a control inside a scrolled
// area (a ScrollView's content) takes the focus, the area scrolls just
// enough to show it, so Tab reaches controls below the fold visibly.
QtObject {
    id: root

    // The window whose focus is followed (a Window, a QQuickView).
    property var window: null
    property real margin: 12

    readonly property Item focused: root.window ? root.window.activeFocusItem : null

    onFocusedChanged: {
        const item = root.focused
        if (!item)
            return
        for (let above = item.parent; above; above = above.parent) {
            if (above instanceof Flickable) {
                const top = item.mapToItem(above.contentItem, 0, 0).y
                if (top - root.margin < above.contentY)
                    above.contentY = Math.max(0, top - root.margin)
                else if (top + item.height + root.margin > above.contentY + above.height)
                    above.contentY = Math.min(Math.max(0, above.contentHeight - above.height),
                                              top + item.height + root.margin - above.height)
                return
            }
        }
    }
}
