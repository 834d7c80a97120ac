import QtQuick
import Kestrella.Components

// The large, faint symbol of the Apps tab's empty state; hidden from
// accessibility (the title says it).
Symbol {
    property string systemName: ""

    width: 32
    height: 32
    name: systemName
    Accessible.ignored: true
}
