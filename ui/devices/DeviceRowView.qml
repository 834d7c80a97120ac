import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrella.Components

// One known device: the leading control (a selection button, or a drag
// handle for the priority list), the device's symbol, its name over a
// status line, and the eye toggle that hides or shows it. The row keeps no
// data: it shows what it is given and reports the clicks.
Item {
    id: root

    property string deviceId
    property string name
    property string iconName
    // Relative time of the last use ("Just now", "5m ago"), empty when never used.
    property string lastUsedText
    property bool isCurrentlyAvailable: false
    // "selection" or "dragHandle".
    property string leading: "selection"
    property bool isSelected: false
    property bool isEnabled: true
    property bool isHidden: false
    // The drag handle's item, for the list that reorders.
    readonly property Item dragHandle: handle

    signal select()
    signal toggle()

    readonly property bool dimmed: root.isHidden
    readonly property string statusKind: root.leading === "selection" && root.isHidden ? "hidden"
                                       : root.isCurrentlyAvailable ? "available"
                                       : root.lastUsedText.length > 0 ? "lastUsed" : "none"
    readonly property string accessibleText: {
        const parts = [root.name]
        if (root.isHidden) parts.push("hidden")
        if (root.isCurrentlyAvailable) parts.push("available")
        if (root.leading === "selection" && root.isSelected) parts.push("selected")
        return parts.join(", ")
    }

    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(row.implicitHeight, 32)
    opacity: root.dimmed ? 0.7 : 1.0
    Accessible.role: Accessible.ListItem
    Accessible.name: root.accessibleText

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.55)

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: 12

        HoverHighlight {
            objectName: "selectButton"
            visible: root.leading === "selection"
            highlightEnabled: root.isEnabled
            focusable: root.isEnabled
            onKeyActivated: root.select()
            cornerRadius: 6
            horizontalPadding: 4
            verticalPadding: 4
            Symbol {
                objectName: "selectSymbol"
                width: 24
                height: 24
                name: root.isSelected ? "checkmark.circle.fill" : "circle"
                color: root.isSelected ? palette.highlight : root.secondary
                opacity: root.isEnabled ? 1.0 : 0.5
            }
            // A radio button for assistive tools: which device plays.
            Accessible.role: Accessible.RadioButton
            Accessible.name: "Select " + root.name
            Accessible.checkable: true
            Accessible.checked: root.isSelected
            Accessible.description: root.isSelected ? "selected" : "not selected"
            Accessible.onPressAction: if (root.isEnabled) root.select()
            TapHandler {
                enabled: root.isEnabled
                onTapped: {
                    if (root.isEnabled)
                        root.select()
                }
            }
        }

        Item {
            id: handle
            objectName: "dragHandle"
            visible: root.leading === "dragHandle"
            implicitWidth: 24
            implicitHeight: 24
            Symbol {
                anchors.centerIn: parent
                width: 14
                height: 14
                name: "line.3.horizontal"
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.35)
            }
        }

        Symbol {
            objectName: "icon"
            Layout.preferredWidth: 20
            Layout.preferredHeight: 18
            name: root.iconName
            color: root.dimmed ? root.secondary : palette.windowText
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1

            Text {
                id: nameText
                objectName: "name"
                Layout.fillWidth: true
                text: root.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 12
                font.strikeout: root.dimmed
                color: root.dimmed ? root.secondary : palette.windowText

                // A name cut short shows in full under the pointer.
                HoverHandler { id: nameHover }
                HelpTip {
                    objectName: "nameHelp"
                    text: root.name
                    visible: nameHover.hovered && nameText.truncated
                }
            }
            Text {
                objectName: "status"
                visible: root.statusKind === "hidden" || root.statusKind === "lastUsed"
                text: root.statusKind === "hidden" ? "Hidden" : root.lastUsedText
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: root.secondary
            }
            AvailabilityIndicator {
                objectName: "availability"
                visible: root.statusKind === "available"
            }
        }

        HoverHighlight {
            id: eyeToggle
            objectName: "eyeToggle"
            focusable: true
            onKeyActivated: root.toggle()
            cornerRadius: 6
            horizontalPadding: 4
            verticalPadding: 4
            Symbol {
                objectName: "eyeSymbol"
                width: 24
                height: 24
                name: root.isHidden ? "eye.slash.fill" : "eye.fill"
                color: root.isHidden ? root.secondary
                                     : Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
            }
            readonly property string helpText: root.isHidden ? "Show device" : "Hide device"
            Accessible.role: Accessible.Button
            Accessible.name: (root.isHidden ? "Show " : "Hide ") + root.name
            Accessible.description: helpText
            Accessible.onPressAction: root.toggle()
            HelpTip {
                objectName: "eyeHelp"
                text: eyeToggle.helpText
                visible: eyeToggle.isHovering || eyeToggle.activeFocus
            }
            TapHandler {
                onTapped: root.toggle()
            }
        }
    }
}
