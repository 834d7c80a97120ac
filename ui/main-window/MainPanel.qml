import QtQuick
import QtQuick.Window
import Kestrella.Components
import Kestrella.MainWindow

// The main panel's content: the title strip (the close and minimise
// buttons at the leading end, the product's icon and name, centred, and
// the menu button at the trailing end) above the main view. The panel has
// no frame of the window manager's: dragging the title strip moves it,
// dragging its edges and corners resizes it. Closing hides the panel (the
// window that shows it keeps it for the next show); Ctrl+W does the same
// and Ctrl+M minimises it.
FocusScope {
    id: root
    objectName: "mainPanel"

    property var appState: null
    readonly property alias titleBar: titleStrip
    readonly property alias menuButton: menuButton
    readonly property alias closeButton: closeButton
    readonly property alias minimizeButton: minimizeButton

    function closePanel() {
        const window = root.Window.window;
        if (window)
            window.close();
    }
    function minimizePanel() {
        const window = root.Window.window;
        if (window)
            window.showMinimized();
    }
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

    WindowFrame {
        id: frame
        objectName: "windowFrame"
        window: root.Window.window
    }

    Item {
        id: titleStrip
        objectName: "titleStrip"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 34

        MouseArea {
            objectName: "titleDragArea"
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onPressed: (mouse) => frame.startMove(mapToGlobal(mouse.x, mouse.y))
            onReleased: frame.finish()
            onCanceled: frame.finish()
        }

        Row {
            objectName: "windowButtons"
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            HoverHighlight {
                id: closeButton
                objectName: "closeButton"
                cornerRadius: 6
                horizontalPadding: 4
                verticalPadding: 4
                focusable: true
                onKeyActivated: root.closePanel()
                Accessible.role: Accessible.Button
                Accessible.name: "Close"
                Accessible.description: "Hides the Kestrella panel; the tray icon shows it again"
                function accessiblePressAction() { root.closePanel() }
                Item {
                    width: 16
                    height: 16
                    Symbol {
                        anchors.fill: parent
                        name: "xmark"
                        color: palette.windowText
                    }
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -4
                        onClicked: root.closePanel()
                    }
                }
            }
            HoverHighlight {
                id: minimizeButton
                objectName: "minimizeButton"
                cornerRadius: 6
                horizontalPadding: 4
                verticalPadding: 4
                focusable: true
                onKeyActivated: root.minimizePanel()
                Accessible.role: Accessible.Button
                Accessible.name: "Minimize"
                Accessible.description: "Minimizes the Kestrella panel"
                function accessiblePressAction() { root.minimizePanel() }
                Item {
                    width: 16
                    height: 16
                    Symbol {
                        anchors.fill: parent
                        name: "minus"
                        color: palette.windowText
                    }
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -4
                        onClicked: root.minimizePanel()
                    }
                }
            }
        }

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

    Shortcut {
        sequences: ["Ctrl+W"]
        context: Qt.WindowShortcut
        onActivated: root.closePanel()
    }
    Shortcut {
        sequences: ["Ctrl+M"]
        context: Qt.WindowShortcut
        onActivated: root.minimizePanel()
    }

    // The edges and corners, above everything else, a few pixels wide.
    Repeater {
        model: [
            { name: "top", edges: Qt.TopEdge, cursor: Qt.SizeVerCursor },
            { name: "bottom", edges: Qt.BottomEdge, cursor: Qt.SizeVerCursor },
            { name: "left", edges: Qt.LeftEdge, cursor: Qt.SizeHorCursor },
            { name: "right", edges: Qt.RightEdge, cursor: Qt.SizeHorCursor },
            { name: "topLeft", edges: Qt.TopEdge | Qt.LeftEdge, cursor: Qt.SizeFDiagCursor },
            { name: "bottomRight", edges: Qt.BottomEdge | Qt.RightEdge, cursor: Qt.SizeFDiagCursor },
            { name: "topRight", edges: Qt.TopEdge | Qt.RightEdge, cursor: Qt.SizeBDiagCursor },
            { name: "bottomLeft", edges: Qt.BottomEdge | Qt.LeftEdge, cursor: Qt.SizeBDiagCursor }
        ]
        // qmllint disable unqualified
        delegate: MouseArea {
            required property var modelData
            readonly property int grip: 4
            readonly property int corner: 10
            readonly property bool onLeft: (modelData.edges & Qt.LeftEdge) !== 0
            readonly property bool onRight: (modelData.edges & Qt.RightEdge) !== 0
            readonly property bool onTop: (modelData.edges & Qt.TopEdge) !== 0
            readonly property bool onBottom: (modelData.edges & Qt.BottomEdge) !== 0
            readonly property bool isCorner: (onLeft || onRight) && (onTop || onBottom)
            objectName: "resize_" + modelData.name
            z: 10
            x: onRight ? root.width - width : (onLeft || isCorner ? 0 : corner)
            y: onBottom ? root.height - height : (onTop || isCorner ? 0 : corner)
            width: isCorner ? corner : (onLeft || onRight ? grip : root.width - 2 * corner)
            height: isCorner ? corner : (onTop || onBottom ? grip : root.height - 2 * corner)
            acceptedButtons: Qt.LeftButton
            cursorShape: modelData.cursor
            onPressed: (mouse) => frame.startResize(modelData.edges, mapToGlobal(mouse.x, mouse.y))
            onReleased: frame.finish()
            onCanceled: frame.finish()
        }
        // qmllint enable unqualified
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
