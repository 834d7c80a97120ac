import QtQuick
import QtQuick.Layouts

// A label and its value; the value can be selected and copied.
RowLayout {
    id: root
    property string label
    property string value
    property color valueColor: Tones.primary

    Text {
        textFormat: Text.PlainText
        text: root.label
        font.pixelSize: Tones.caption
        color: Tones.secondary
    }
    Item { Layout.fillWidth: true }
    TextEdit {
        textFormat: TextEdit.PlainText
        objectName: "value"
        text: root.value
        readOnly: true
        selectByMouse: true
        font.pixelSize: Tones.caption
        color: root.valueColor
    }
}
