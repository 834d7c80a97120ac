import QtQuick
import QtQuick.Controls

// A push button whose assistive press acts as a click. Qt Quick's
// accessibility bridge (6.4) offers a button's "Press" action to assistive
// tools (screen readers, voice control, switch access) but does nothing
// with it unless the item answers the action itself.
Button {
    id: control
    Accessible.onPressAction: {
        if (control.enabled)
            control.clicked()
    }
}
