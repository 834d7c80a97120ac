import QtQuick
import QtQml.Models
import QtTest
import Kestrella.Devices

// The Devices page on stub models: which rows show for which settings, the
// list's loading and empty states, the dividers, the selection rules, the
// stepper, the error line, and the drag that reorders. The stubs record
// every call, so a test also sees that values arriving from a model send
// nothing back.
TestCase {
    id: testCase
    name: "DevicesTab"
    when: windowShown
    // The page is drawn and clicked: the test item shows what it holds.
    visible: true
    width: 520
    height: 900

    Component {
        id: settingsStub
        QtObject {
            property bool autoManageOutputDevice: true
            property bool isLoadingAudioPrefs: false
            property string errorMessage: ""
            property string errorSource: ""
            property string deviceSwitchingStrategy: "follow_system"
            property string bluetoothGracePeriod: "5"
            property bool allowVirtualDevices: false
            property bool nativeSampleRate: true
            property int sampleRate: 48000
            property var calls: []
            signal prioritiesInitialized()
            function record(call) { calls = calls.concat([call]) }
            function startLoad() { record("startLoad") }
            function chooseAutoManageOutputDevice(on) { record("autoManage " + on) }
            function chooseAllowVirtualDevices(on) { record("allowVirtual " + on) }
            function chooseDeviceSwitchingStrategy(wire) { record("strategy " + wire) }
            function chooseSampleRate(rate) { record("rate " + rate) }
            function canStepBluetoothGracePeriod(direction) {
                const value = Number(bluetoothGracePeriod)
                return direction > 0 ? value < 30 : value > 0
            }
            function stepBluetoothGracePeriod(direction) { record("step " + direction) }
            function activate() { record("activate") }
            function openSoundSettings() { record("soundSettings") }
        }
    }

    // Three devices: the speakers, a hidden DAC, headphones out of reach.
    Component {
        id: devicesStub
        ListModel {
            property bool isLoading: false
            property string errorMessage: ""
            property string selectedDeviceUid: "spk"
            property var calls: []
            function record(call) { calls = calls.concat([call]) }
            function loadDevices() { record("load") }
            function toggleExcludedAt(row) { record("toggle " + row) }
            function selectDeviceAt(row) { record("select " + row) }
            function moveDevices(rows, to) { record("move " + rows.join(",") + " " + to) }

            ListElement { deviceId: "spk"; name: "Built-in Speakers"; iconName: "laptopcomputer"; lastUsedText: "Just now"; isCurrentlyAvailable: true; excluded: false }
            ListElement { deviceId: "dac"; name: "USB Audio DAC"; iconName: "cable.connector"; lastUsedText: "5m ago"; isCurrentlyAvailable: true; excluded: true }
            ListElement { deviceId: "bt"; name: "Bluetooth Headphones"; iconName: "headphones"; lastUsedText: ""; isCurrentlyAvailable: false; excluded: false }
        }
    }

    Component {
        id: pageComponent
        DevicesTabView {
            width: 520
            height: 900
        }
    }

    function page(settings, devices) {
        const s = createTemporaryObject(settingsStub, testCase, settings || {})
        const d = createTemporaryObject(devicesStub, testCase)
        for (const key in (devices || {}))
            d[key] = devices[key]
        const p = createTemporaryObject(pageComponent, testCase, { settingsVM: s, devicesVM: d })
        verify(p !== null)
        waitForRendering(p)
        return { page: p, settings: s, devices: d }
    }

    function shown(p, name) {
        const item = findChild(p, name)
        verify(item !== null, name)
        return item.visible
    }

    function test_rows_by_setting_data() {
        return [
            { tag: "auto-manage on", settings: { autoManageOutputDevice: true }, row: "activateRow", visible: false },
            { tag: "auto-manage off", settings: { autoManageOutputDevice: false }, row: "activateRow", visible: true },
            { tag: "System Default", settings: { deviceSwitchingStrategy: "follow_system" }, row: "graceRow", visible: false },
            { tag: "Manual", settings: { deviceSwitchingStrategy: "manual" }, row: "graceRow", visible: false },
            { tag: "Priority-Based", settings: { deviceSwitchingStrategy: "auto" }, row: "graceRow", visible: true },
            { tag: "Manual list", settings: { deviceSwitchingStrategy: "manual" }, row: "manualList", visible: true },
            { tag: "no priority list outside Auto", settings: { deviceSwitchingStrategy: "manual" }, row: "priorityList", visible: false },
            { tag: "priority list", settings: { deviceSwitchingStrategy: "auto" }, row: "priorityList", visible: true },
        ]
    }

    function test_rows_by_setting(data) {
        const t = page(data.settings)
        compare(shown(t.page, data.row), data.visible)
    }

    function test_list_states_data() {
        return [
            { tag: "loading beats the list", devices: { isLoading: true }, clear: false,
              loading: true, empty: false, list: false },
            { tag: "loading beats the empty line", devices: { isLoading: true }, clear: true,
              loading: true, empty: false, list: false },
            { tag: "No devices found", devices: {}, clear: true, loading: false, empty: true, list: false },
            { tag: "the list", devices: {}, clear: false, loading: false, empty: false, list: true },
        ]
    }

    function test_list_states(data) {
        const t = page({ deviceSwitchingStrategy: "manual" }, data.devices)
        if (data.clear)
            t.devices.clear()
        compare(shown(t.page, "loadingRow"), data.loading)
        compare(shown(t.page, "emptyRow"), data.empty)
        compare(shown(t.page, "manualList"), data.list)
    }

    function test_dividers_above_rows_two_and_three_only() {
        const t = page({ deviceSwitchingStrategy: "manual" })
        verify(!findChild(t.page, "rowDivider_0").visible)
        for (const i of [1, 2]) {
            const divider = findChild(t.page, "rowDivider_" + i)
            verify(divider.visible, "divider " + i)
            compare(divider.leading, 52)
        }
    }

    function test_selection_only_for_available_shown_devices_data() {
        return [
            { tag: "available", id: "spk", enabled: true },
            { tag: "hidden", id: "dac", enabled: false },
            { tag: "unavailable", id: "bt", enabled: false },
        ]
    }

    function test_selection_only_for_available_shown_devices(data) {
        const t = page({ deviceSwitchingStrategy: "manual" })
        const row = findChild(t.page, "manualRow_" + data.id)
        compare(row.isEnabled, data.enabled)
        const button = findChild(row, "selectButton")
        mouseClick(button)
        const expected = data.enabled ? ["load", "select " + ["spk", "dac", "bt"].indexOf(data.id)] : ["load"]
        compare(t.devices.calls, expected)
    }

    function test_stepper_data() {
        return [
            { tag: "5 s", value: "5", title: "5s", spoken: "5 s", up: true, down: true },
            { tag: "lowest", value: "0", title: "0s", spoken: "0 s", up: true, down: false },
            { tag: "highest", value: "30", title: "30s", spoken: "30 s", up: false, down: true },
            { tag: "stored above the range, shown as stored", value: "60", title: "60s", spoken: "60 s", up: false, down: true },
            { tag: "largest stored", value: "18446744073709551615", title: "18446744073709551615s",
              spoken: "18446744073709551615 s", up: false, down: true },
        ]
    }

    function test_stepper(data) {
        const t = page({ deviceSwitchingStrategy: "auto", bluetoothGracePeriod: data.value })
        const row = findChild(t.page, "graceRow")
        compare(findChild(row, "title").text, data.title)
        compare(row.accessibleValue, data.spoken)
        // What assistive tools read: the number, and the text with its unit.
        const stepper = findChild(row, "stepper")
        compare(stepper.Accessible.role, Accessible.SpinBox)
        compare(stepper.Accessible.name, "Bluetooth reconnection wait")
        compare(stepper.Accessible.description, data.spoken)
        compare(stepper.value, Number(data.value))
        compare(stepper.to, 30)
        compare(findChild(row, "increase").enabled, data.up)
        compare(findChild(row, "decrease").enabled, data.down)
    }

    // A hide or show reloads the list; the page keeps its scroll position
    // and every row comes back where it was, so the pointer stays on the
    // eye it clicked.
    function test_a_reload_keeps_the_scroll_and_the_rows_in_place() {
        const t = page({ deviceSwitchingStrategy: "manual" })
        for (let i = 0; i < 8; ++i)
            t.devices.append({ deviceId: "x" + i, name: "Device " + i, iconName: "hifispeaker", lastUsedText: "",
                               isCurrentlyAvailable: true, excluded: false })
        t.page.height = 400
        waitForRendering(t.page)
        const flick = t.page.contentItem
        verify(flick.contentHeight > flick.height + 200, "the page scrolls")
        flick.contentY = flick.contentHeight - flick.height
        waitForRendering(t.page)
        const yBefore = flick.contentY
        const rowBefore = findChild(t.page, "manualRow_x7").mapToItem(t.page, 0, 0).y

        t.devices.isLoading = true
        waitForRendering(t.page)
        verify(findChild(t.page, "loadingRow").visible)
        compare(flick.contentY, yBefore)
        t.devices.isLoading = false
        waitForRendering(t.page)
        compare(flick.contentY, yBefore)
        compare(findChild(t.page, "manualRow_x7").mapToItem(t.page, 0, 0).y, rowBefore)
    }

    // The eye's help appears while the pointer is over it, and says what a
    // click does; the selection button is a radio button for assistive tools.
    function test_eye_help_and_selection_button() {
        const t = page({ deviceSwitchingStrategy: "manual" })
        const shownRow = findChild(t.page, "manualRow_spk")
        const eye = findChild(shownRow, "eyeToggle")
        const help = findChild(eye, "eyeHelp")
        compare(help.text, "Hide device")
        verify(!help.visible)
        mouseMove(eye, eye.width / 2, eye.height / 2)
        tryVerify(() => help.opened, 3000)
        compare(findChild(findChild(t.page, "manualRow_dac"), "eyeHelp").text, "Show device")
        mouseMove(t.page, 1, 1)
        tryVerify(() => !help.visible, 3000)

        const select = findChild(shownRow, "selectButton")
        compare(select.Accessible.role, Accessible.RadioButton)
        compare(select.Accessible.name, "Select Built-in Speakers")
        verify(select.Accessible.checked)
        verify(!findChild(findChild(t.page, "manualRow_bt"), "selectButton").Accessible.checked)
    }

    function test_error_line_data() {
        return [
            { tag: "none", settings: "", devices: "", shown: "" },
            { tag: "the list's", settings: "", devices: "Failed to load devices: x", shown: "Failed to load devices: x" },
            { tag: "the settings' first", settings: "Failed to set sample rate: y", devices: "Failed to load devices: x",
              shown: "Failed to set sample rate: y" },
        ]
    }

    function test_error_line(data) {
        const t = page({ errorMessage: data.settings }, { errorMessage: data.devices })
        const line = findChild(t.page, "errorLine")
        compare(line.visible, data.shown.length > 0)
        if (data.shown.length > 0) {
            compare(line.text, data.shown)
            compare(line.textFormat, Text.PlainText)
        }
    }

    // A refused sample rate is said at the row where it was chosen, in
    // plain text a reader is told of (an alert), and the page's error line
    // does not say it again.
    function test_a_refused_rate_is_said_at_its_row() {
        const t = page({ nativeSampleRate: false, sampleRate: 48000 })
        const alert = findChild(t.page, "sampleRateError")
        verify(alert !== null)
        compare(alert.visible, false)
        const refusal = "Failed to set sample rate: Sample rate 176400 Hz was refused"
        t.settings.errorSource = "sampleRate"
        t.settings.errorMessage = refusal
        tryCompare(alert, "visible", true)
        compare(alert.text, refusal)
        compare(alert.textFormat, Text.PlainText)
        compare(alert.Accessible.role, Accessible.AlertMessage)
        compare(alert.Accessible.name, refusal)
        compare(findChild(t.page, "errorLine").visible, false)
        // Under the row, above the next section.
        const row = findChild(t.page, "sampleRateRow")
        tryVerify(() => {
            const y = alert.mapToItem(row, 0, 0).y
            return y >= row.height - 1 && y < row.height + 40
        }, 2000, "right under the row")
        // Another row's failure stays on the page's error line.
        t.settings.errorSource = "autoManage"
        t.settings.errorMessage = "Failed to set auto-manage: x"
        compare(alert.visible, false)
        compare(findChild(t.page, "errorLine").visible, true)
        // A later success clears it.
        t.settings.errorSource = ""
        t.settings.errorMessage = ""
        compare(findChild(t.page, "errorLine").visible, false)
    }

    // A list opened by a click highlights the current choice: the pointer
    // that opened it lies over no option, so its hover takes no highlight.
    function test_a_click_opens_the_list_on_the_current_choice_data() {
        return [
            { tag: "sample rate", row: "sampleRateRow", settings: { nativeSampleRate: false, sampleRate: 96000 }, index: 4 },
            { tag: "following the device", row: "sampleRateRow", settings: { nativeSampleRate: true }, index: 0 },
            { tag: "switching strategy", row: "strategyRow", settings: { deviceSwitchingStrategy: "manual" }, index: 2 },
        ]
    }

    function test_a_click_opens_the_list_on_the_current_choice(data) {
        const t = page(data.settings)
        const menu = findChild(findChild(t.page, data.row), "menu")
        verify(menu !== null)
        compare(menu.currentIndex, data.index)
        // As on a desktop with a mouse (the test's platform has none).
        menu.hoverEnabled = true
        mouseClick(menu)
        tryCompare(menu.popup, "opened", true)
        compare(menu.highlightedIndex, data.index)
        // The hand on the mouse stirs where it clicked.
        mouseMove(menu, menu.width / 2 + 1, menu.height / 2)
        waitForRendering(t.page)
        compare(menu.highlightedIndex, data.index)
        menu.popup.close()
        tryCompare(menu.popup, "visible", false)
    }

    // Values a load or a push writes reach the controls and send nothing.
    function test_values_from_the_models_send_nothing() {
        const t = page({ deviceSwitchingStrategy: "manual" })
        compare(t.settings.calls, ["startLoad"])
        t.settings.autoManageOutputDevice = false
        t.settings.allowVirtualDevices = true
        t.settings.deviceSwitchingStrategy = "auto"
        t.settings.bluetoothGracePeriod = "60"
        t.settings.nativeSampleRate = false
        t.settings.sampleRate = 96000
        t.devices.setProperty(1, "excluded", false)
        waitForRendering(t.page)
        compare(t.settings.calls, ["startLoad"])
        compare(t.devices.calls, ["load"])
        compare(findChild(findChild(t.page, "graceRow"), "title").text, "60s")
    }

    // A drag reorders through the model: the rows moved and the row they
    // now go before (3: the end).
    function test_drag_reorders_data() {
        return [
            { tag: "last to the top", id: "bt", dy: -120, call: "move 2 0" },
            { tag: "first below the second", id: "spk", dy: 60, call: "move 0 2" },
            { tag: "first to the end", id: "spk", dy: 120, call: "move 0 3" },
            { tag: "dropped where it was", id: "dac", dy: 10, call: "" },
        ]
    }

    function test_drag_reorders(data) {
        const t = page({ deviceSwitchingStrategy: "auto" })
        const handle = findChild(findChild(t.page, "autoRow_" + data.id), "dragHandle")
        verify(handle !== null)
        // In the test's own coordinates: the handle moves with the drag.
        const at = handle.mapToItem(testCase, 8, 12)
        const step = data.dy > 0 ? 10 : -10
        mousePress(testCase, at.x, at.y)
        for (let dy = step; Math.abs(dy) <= Math.abs(data.dy); dy += step)
            mouseMove(testCase, at.x, at.y + dy, 10, Qt.LeftButton)
        mouseRelease(testCase, at.x, at.y + data.dy)
        const expected = data.call.length > 0 ? ["load", data.call] : ["load"]
        tryCompare(t.devices, "calls", expected)
        wait(50)
        compare(t.devices.calls, expected)
    }
}
