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

    implicitWidth: menuSymbol.width + 16
    implicitHeight: menuSymbol.height + 16

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: "App menu"
    Accessible.onPressAction: appMenu.open()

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

    component SymbolMenuItem: MenuItem {
        id: item
        property string symbol: ""
        contentItem: Row {
            spacing: 8
            leftPadding: 4
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                name: item.symbol
                color: item.highlighted ? palette.highlightedText : palette.text
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: item.text
                font: item.font
                color: item.highlighted ? palette.highlightedText : palette.text
            }
        }
    }

    Menu {
        id: appMenu
        objectName: "appMenu"
        x: root.width - width
        y: root.height

        SymbolMenuItem {
            objectName: "settingsItem"
            text: "Settings"
            symbol: "gearshape"
            onTriggered: actions.showSettings()
        }
        SymbolMenuItem {
            objectName: "aboutItem"
            text: "About"
            symbol: "info.circle"
            onTriggered: actions.showAbout()
        }
        MenuSeparator {}
        SymbolMenuItem {
            objectName: "quitItem"
            text: "Quit Kestrella"
            symbol: "power"
            onTriggered: actions.quit()
        }
    }
}
