import QtQuick
import Kestrella.Components

// The small close button of a banner.
HoverHighlight {
    id: root
    signal clicked()

    cornerRadius: 6
    horizontalPadding: 4
    verticalPadding: 4
    implicitWidth: 20
    implicitHeight: 20
    Accessible.role: Accessible.Button
    Accessible.name: "Dismiss"
    Accessible.onPressAction: root.clicked()

    SystemPalette { id: palette }

    Item {
        width: 20
        height: 20
        Symbol {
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
