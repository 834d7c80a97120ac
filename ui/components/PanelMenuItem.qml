import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components

// One item of a PanelMenu: a symbol, the title and, for a checked item, a
// check mark at the end. A destructive item is drawn in red. Assistive
// tools can press it.
MenuItem {
    id: root

    property string symbol: ""
    property bool destructive: false
    // Shows the check mark (the item is also reported as checked).
    property bool current: false

    checkable: false
    implicitHeight: visible ? 26 : 0
    // A hidden item is no stop for the arrow keys (the menu walks every
    // item that takes the focus, shown or not).
    focusPolicy: root.visible ? Qt.StrongFocus : Qt.NoFocus

    SystemPalette {
        id: system
        colorGroup: SystemPalette.Active
    }
    // On the highlight every item, a destructive one too, is drawn in the
    // highlight's text colour: red on the highlight's blue is hard to read.
    readonly property color textColor: !root.enabled
                                       ? Qt.rgba(system.windowText.r, system.windowText.g, system.windowText.b, 0.4)
                                       : root.highlighted ? system.highlightedText
                                       : root.destructive ? (Environment.dark ? "#ff6961" : "#d70015")
                                       : system.windowText

    // When a screen reader connects, the control writes its own state (not
    // checkable, not checked) over these two; a binding is only applied
    // again when what it reads changes. Reading whether the menu shows
    // applies them again each time it opens, which is when a reader reads
    // them.
    readonly property bool reportedCurrent: root.current && root.menu !== null && root.menu.visible

    Accessible.role: Accessible.MenuItem
    Accessible.name: root.text
    Accessible.checkable: root.reportedCurrent
    Accessible.checked: root.reportedCurrent
    Accessible.onPressAction: {
        root.triggered();
        if (root.menu)
            root.menu.dismiss();
    }

    background: Rectangle {
        implicitWidth: 200
        radius: 4
        color: root.highlighted ? system.highlight : "transparent"
    }

    contentItem: RowLayout {
        spacing: 8
        Symbol {
            objectName: "itemSymbol"
            visible: root.symbol !== ""
            Layout.preferredWidth: 13
            Layout.preferredHeight: 13
            name: root.symbol
            color: root.textColor
        }
        Text {
            Layout.fillWidth: true
            text: root.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 12
            color: root.textColor
        }
        Symbol {
            objectName: "checkmark"
            visible: root.current
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            name: "checkmark"
            color: root.textColor
        }
    }
}
