import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A confirmation before a destructive action: the title, the message,
// "Cancel" and the destructive button drawn in red. Either button closes
// it; only the destructive one reports `confirmed`.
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

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    contentItem: Text {
        objectName: "message"
        text: root.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: palette.windowText
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: "cancelButton"
            text: "Cancel"
            Layout.bottomMargin: 12
            onClicked: root.reject()
        }
        Button {
            id: destructive
            objectName: "destructiveButton"
            text: root.destructiveText
            Layout.rightMargin: 12
            Layout.bottomMargin: 12
            contentItem: Text {
                text: destructive.text
                font.pixelSize: 12
                font.bold: true
                color: "#d70015"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: {
                root.close()
                root.confirmed()
            }
        }
    }
}
