import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Kestrella.Components

// A confirmation before a destructive action: the title, the message,
// "Cancel" and the destructive button drawn in red. Either button closes
// it; only the destructive one reports `confirmed`, once it has closed.
Dialog {
    id: root

    property string message
    property string destructiveText

    signal confirmed()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 40 : 360)
    modal: true
    // The dialog takes the keyboard focus as it opens (on its "Cancel"), so
    // that a reader announces it and the keys act in it at once.
    focus: true
    closePolicy: Popup.CloseOnEscape
    // A reader says the dialog's title, then its explanation: the
    // description of the dialog's item (a popup is no item of its own).
    Component.onCompleted: {
        const dialogItem = root.contentItem.parent
        dialogItem.Accessible.name = Qt.binding(() => root.title)
        dialogItem.Accessible.description = Qt.binding(() => root.message)
    }
    leftPadding: 16
    rightPadding: 16

    SystemPalette {
        id: systemPalette
        colorGroup: SystemPalette.Active
    }

    contentItem: Text {
        objectName: "message"
        text: root.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: systemPalette.windowText
    }

    // "Cancel" first, the destructive button last, whatever the desktop's
    // own order of a button box.
    footer: Item {
        implicitHeight: 48
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            DialogButton {
                objectName: "cancelButton"
                text: "Cancel"
                focus: true
                onClicked: root.reject()
            }
            DialogButton {
                objectName: "destructiveButton"
                text: root.destructiveText
                // The system's red, lighter on a dark face.
                palette.buttonText: systemPalette.window.hslLightness < 0.5 ? "#ff453a" : "#d70015"
                font.bold: true
                onClicked: root.accept()
            }
        }
    }

    // A dialog's button: Return and Enter press the one with the focus, as
    // Space does.
    component DialogButton: PushButton {
        id: button
        Keys.onReturnPressed: event => button.clicked()
        Keys.onEnterPressed: event => button.clicked()
    }

    onAccepted: root.confirmed()

    // The keyboard focus goes back where it was (the button that asked),
    // so the walk through the page goes on from there.
    property Item returnFocusTo: null
    onAboutToShow: root.returnFocusTo = focusProbe.Window.activeFocusItem
    // Reads the window's focus item (a popup has no Window of its own).
    Item {
        id: focusProbe
        visible: false
    }
    onClosed: {
        // As the Tab key would: the focus ring shows where it is.
        if (root.returnFocusTo)
            root.returnFocusTo.forceActiveFocus(Qt.TabFocusReason)
        root.returnFocusTo = null
    }
}
