import QtQuick
import Kestrella.MainWindow

// The main panel's content: the title strip (the product's icon and name,
// centred, and the menu button at the trailing end) above the main view.
// The window manager draws the frame; its title stays empty.
FocusScope {
    id: root
    objectName: "mainPanel"

    property var appState: null
    readonly property alias titleBar: titleStrip
    readonly property alias menuButton: menuButton
    readonly property alias mainView: mainView

    implicitWidth: 580
    implicitHeight: 450
    focus: true

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Rectangle {
        anchors.fill: parent
        color: palette.window
    }

    Item {
        id: titleStrip
        objectName: "titleStrip"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 34

        Row {
            objectName: "titleContent"
            anchors.centerIn: parent
            spacing: 6

            TintedIcon {
                id: titleIcon
                objectName: "titleIcon"
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                source: "qrc:/Kestrella/MainWindow/MenuBarIcon.svg"
                color: palette.windowText
                visible: titleIcon.available
            }
            Text {
                objectName: "titleText"
                anchors.verticalCenter: parent.verticalCenter
                text: "Kestrella"
                font.pointSize: 13
                color: palette.windowText
            }
        }

        TitleBarMenuButton {
            id: menuButton
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            appState: root.appState
        }
    }

    MainView {
        id: mainView
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: titleStrip.bottom
        anchors.bottom: parent.bottom
        appState: root.appState
        focus: true
    }
}
