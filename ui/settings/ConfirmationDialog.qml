import QtQuick
import QtQuick.Controls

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
    closePolicy: Popup.CloseOnEscape
    leftPadding: 16
    rightPadding: 16

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    // The message wraps within the dialog's width; its height is its own.
    contentItem: Item {
        implicitHeight: messageText.implicitHeight
        Text {
            id: messageText
            objectName: "message"
            width: parent.width
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: palette.windowText
        }
    }

    // "Cancel" first, the destructive button last, whatever the desktop's
    // own order.
    footer: DialogButtonBox {
        buttonLayout: DialogButtonBox.MacLayout
        Button {
            objectName: "cancelButton"
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            id: destructive
            objectName: "destructiveButton"
            text: root.destructiveText
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            contentItem: Text {
                text: destructive.text
                font.pixelSize: 12
                font.bold: true
                color: "#d70015"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    onAccepted: root.confirmed()
}
