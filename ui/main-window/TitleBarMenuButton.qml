import QtQuick
import QtQuick.Controls
import Kestrella.Components
import Kestrella.MainWindow

// The application menu at the trailing end of the panel's title strip:
// Settings, About and, after a divider, Quit Kestrella.
Item {
    id: root
    objectName: "titleBarMenuButton"

    // The app-wide state (KestrellaState).
    property QtObject appState: null
    readonly property alias menu: appMenu
    readonly property alias actions: actions

    implicitWidth: menuSymbol.width + 16
    implicitHeight: menuSymbol.height + 16

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: "App menu"
    Accessible.onPressAction: appMenu.open()
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            appMenu.open();
            event.accepted = true;
        }
    }

    TitleBarMenu {
        id: actions
        appState: root.appState
    }

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    Symbol {
        id: menuSymbol
        anchors.centerIn: parent
        width: 18
        height: 18
        name: "line.3.horizontal"
        color: palette.windowText
    }

    MouseArea {
        anchors.fill: parent
        onClicked: appMenu.open()
    }

    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: 4
        visible: root.activeFocus
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: palette.highlight
    }

    PanelMenu {
        id: appMenu
        objectName: "appMenu"
        x: root.width - width
        y: root.height

        PanelMenuItem {
            objectName: "settingsItem"
            text: "Settings"
            symbol: "gearshape"
            onTriggered: actions.showSettings()
        }
        PanelMenuItem {
            objectName: "aboutItem"
            text: "About"
            symbol: "info.circle"
            onTriggered: actions.showAbout()
        }
        MenuSeparator {}
        PanelMenuItem {
            objectName: "quitItem"
            text: "Quit Kestrella"
            symbol: "power"
            onTriggered: actions.quit()
        }
    }
}
