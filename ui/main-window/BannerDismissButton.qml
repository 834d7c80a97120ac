import QtQuick
import Kestrella.Components

// The small close button of a banner: a 20-point symbol frame inside the
// hover padding, so the symbol sits in the middle of what is highlighted.
HoverHighlight {
    id: root
    signal clicked()

    cornerRadius: 6
    horizontalPadding: 4
    verticalPadding: 4
    Accessible.role: Accessible.Button
    Accessible.name: "Dismiss"
    function accessiblePressAction() { root.clicked() }

    SystemPalette { id: palette }

    Item {
        width: 20
        height: 20
        Symbol {
            objectName: "dismissSymbol"
            anchors.centerIn: parent
            width: 10
            height: 10
            name: "xmark"
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)
        }
        MouseArea {
            objectName: "dismissArea"
            anchors.fill: parent
            onClicked: root.clicked()
        }
    }
}
