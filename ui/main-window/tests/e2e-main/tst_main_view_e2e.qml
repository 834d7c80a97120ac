import QtQuick
import QtTest
import Kestrella.MainWindow
import Kestrella.TestStack

// The main panel against the real daemon with the demo's three
// applications: Music (440 Hz), Video call (660 Hz) and Game (550 Hz).
Item {
    id: top
    width: 600
    height: 640

    property int music: 0
    property int game: 0
    property int call: 0

    MainView {
        id: panel
        anchors.fill: parent
        appState: DaemonStack.appState
    }

    TestCase {
        id: test
        name: "MainViewE2E"
        when: windowShown

        function row(key) { return findChild(panel.list, key) }
        function sliderOf(key) { return findChild(row(key), "volumeSlider") }
        function xFor(slider, value) { return 7 + (value - slider.from) / (slider.to - slider.from) * (slider.width - 14) }
        function selected() { return panel.viewModel.selectedCount }
        function choose(key, item) {
            const r = row(key)
            mouseClick(findChild(r, "moreButton"))
            tryVerify(() => r.menu.opened, 2000)
            const entry = findChild(r.menu, item) || r.menu.itemAt(item === "pinItem" ? 0 : item === "resetItem" ? 1 : item === "ignoreItem" ? 3 : 4)
            entry.triggered()
            r.menu.close()
        }

        function initTestCase() {
            verify(DaemonStack.start())
        }

        function cleanupTestCase() { DaemonStack.stop() }

        function test_1_empty_states_and_enable() {
            const empty = findChild(panel, "emptyAppsView")
            const title = findChild(empty, "emptyTitle")
            const enable = findChild(empty, "enableButton")
            verify(empty.visible)
            // The virtual device starts as the default: nothing plays yet.
            tryVerify(() => DaemonStack.appState.isKestrellaDefault, 5000)
            compare(title.text, "No apps playing")
            verify(!enable.visible)

            // The power button gives the output back to the speaker.
            const power = findChild(panel, "enableDisableButton")
            compare(power.accessible.name, "Disable Kestrella")
            compare(power.iconName, "power.circle.fill")
            mouseClick(power)
            tryVerify(() => DaemonStack.request({command: "iskestrellasystemdefault"}).data.is_default === false, 5000)
            tryVerify(() => !DaemonStack.appState.isKestrellaDefault && enable.visible, 5000)
            tryCompare(power.accessible, "name", "Enable Kestrella", 5000)
            compare(power.iconName, "power.circle")
            compare(title.text, "Kestrella disabled")
            // The column places the button once it shows: click where it is.
            waitForRendering(empty)
            tryVerify(() => panel.viewModel.toggleVM.canToggle, 3000)
            let pressed = 0
            empty.enableRequested.connect(() => { pressed += 1 })
            mouseClick(enable)
            compare(pressed, 1)
            // The press went through the toggle model to the daemon, which
            // accepted it. (This stack's host keeps the speaker as its default
            // once it has been chosen, so the device itself does not come back.)
            tryVerify(() => panel.viewModel.toggleVM.isToggling, 2000)
            tryVerify(() => !panel.viewModel.toggleVM.isToggling, 5000)
            compare(DaemonStack.appState.errorMessage, "")
        }

        function test_2_three_applications_show() {
            top.music = DaemonStack.play("Music", "org.example.music", 440)
            top.call = DaemonStack.play("Video call", "org.example.call", 660)
            top.game = DaemonStack.play("Game", "org.example.game", 550)
            verify(top.music > 0 && top.game > 0 && top.call > 0)
            tryVerify(() => row("playing-" + top.music) && row("playing-" + top.call) && row("playing-" + top.game), 10000)
            verify(!findChild(panel, "emptyAppsView").visible)
            wait(500)
        }

        function test_3_drag_music_to_half() {
            wait(700)
            const before = DaemonStack.toneDbfs(440)
            const slider = sliderOf("playing-" + top.music)
            const y = slider.height / 2
            mousePress(slider, xFor(slider, 1.0), y)
            mouseMove(slider, xFor(slider, 0.75), y)
            mouseMove(slider, xFor(slider, 0.5), y)
            mouseRelease(slider, xFor(slider, 0.5), y)
            tryVerify(() => Math.abs(DaemonStack.gain(top.music) - 0.5) < 1e-6, 5000)
            // The level covers the last half second: wait until it is all at the new gain.
            let drop = 0
            tryVerify(() => { drop = before - DaemonStack.toneDbfs(440); return Math.abs(drop - 6) <= 1 }, 5000,
                      "440 Hz dropped by " + drop + " dB")
            console.log("440 Hz dropped by " + drop.toFixed(2) + " dB")
        }

        function test_4_mute_video_call() {
            const r = row("playing-" + top.call)
            const mute = findChild(r, "muteButton")
            mouseClick(mute)
            tryVerify(() => DaemonStack.muted(top.call), 5000)
            tryCompare(mute.Accessible, "name", "Unmute Video call", 5000)
            // The level covers the last half second, and the plug-in hears of
            // the mute after the daemon: wait until it is silent there.
            tryVerify(() => DaemonStack.toneDbfs(660) < -60, 5000, "660 Hz still heard")
        }

        function test_4b_picture_of_the_live_panel() {
            // Music at 50 %, Video call muted, Game at 200 %.
            verify(DaemonStack.send({command: "set", pid: top.game, gain: 2.0}))
            tryVerify(() => Math.abs(sliderOf("playing-" + top.game).value - 2.0) < 1e-6, 5000)
            tryVerify(() => row("playing-" + top.call).muted, 5000)
            waitForRendering(panel)
            grabImage(panel).save(DaemonStack.shotPath("main-live-three-apps"))
            verify(DaemonStack.send({command: "set", pid: top.game, gain: 1.0}))
            tryVerify(() => Math.abs(sliderOf("playing-" + top.game).value - 1.0) < 1e-6, 5000)
        }

        function test_5_reset_sends_gain_then_unmute() {
            verify(DaemonStack.send({command: "set", pid: top.music, mute: true}))
            tryVerify(() => row("playing-" + top.music).muted, 5000)
            DaemonStack.resetPushes()
            choose("playing-" + top.music, "resetItem")
            tryVerify(() => !DaemonStack.muted(top.music) && DaemonStack.gain(top.music) === 1.0, 5000)
            // Only the reset's pushes carry 100 %: the mute's own (at 50 %)
            // may reach the observer before or after the reset above.
            const all = DaemonStack.pushes("settings_updated", top.music)
            const pushes = []
            for (let i = 0; i < all.length; ++i) {
                if (all[i].settings.gain === 1) pushes.push(all[i])
            }
            verify(pushes.length >= 2, JSON.stringify(DaemonStack.pushes("settings_updated", top.music)))
            compare(pushes[0].settings.mute, true)
            compare(pushes[pushes.length - 1].settings.mute, false)
        }

        function test_6_select_two_rows_and_mute_them() {
            verify(DaemonStack.send({command: "set", pid: top.call, mute: false}))
            tryVerify(() => !row("playing-" + top.call).muted, 5000)
            // The row's padding is blank area.
            mouseClick(row("playing-" + top.music), 4, 4)
            mouseClick(row("playing-" + top.game), 4, 4)
            let toolbar = null
            tryVerify(() => (toolbar = findChild(panel, "selectionToolbar")) !== null && toolbar.visible
                      && toolbar.model.selectedCount === 2, 3000)
            verify(row("playing-" + top.music).isSelected)
            const mute = findChild(toolbar, "muteButton")
            compare(mute.label, "Mute all selected")
            // The toolbar fades in: click once it has settled.
            tryCompare(findChild(panel, "toolbarSlot"), "opacity", 1.0, 2000)
            waitForRendering(panel)
            mouseClick(mute)
            tryVerify(() => DaemonStack.muted(top.music) && DaemonStack.muted(top.game), 5000)
            verify(!DaemonStack.muted(top.call))
            DaemonStack.select([])
            tryVerify(() => findChild(panel, "selectionToolbar") === null, 3000)
            verify(DaemonStack.send({command: "set", pid: top.music, mute: false}))
            verify(DaemonStack.send({command: "set", pid: top.game, mute: false}))
        }

        function test_7_keys() {
            panel.forceActiveFocus()
            // Escape with nothing selected and "a" alone change nothing.
            keyClick(Qt.Key_Escape)
            keyClick(Qt.Key_A)
            compare(selected(), 0)
            keyClick(Qt.Key_A, Qt.ControlModifier)
            compare(selected(), 3)
            keyClick(Qt.Key_Escape)
            compare(selected(), 0)
        }

        function test_8_identity_through_pushes_and_a_section_change() {
            const key = "playing-" + top.game
            const gameRow = row(key)
            const gameModel = gameRow.viewModel
            const slider = sliderOf(key)
            const y = slider.height / 2
            mousePress(slider, xFor(slider, 1.0), y)
            mouseMove(slider, xFor(slider, 1.2), y)
            // Another client changes Music while Game's slider is held.
            verify(DaemonStack.send({command: "set", pid: top.music, gain: 0.3}))
            tryVerify(() => Math.abs(sliderOf("playing-" + top.music).value - 0.3) < 1e-6, 5000)
            verify(row(key) === gameRow, "Game's delegate was rebuilt")
            verify(row(key).viewModel === gameModel, "Game's row model was rebuilt")
            mouseRelease(slider, xFor(slider, 1.2), y)
            tryVerify(() => Math.abs(DaemonStack.gain(top.game) - 1.2) < 1e-6, 5000)

            // Game stops while saved applications show: a new "saved-" row.
            DaemonStack.appState.showSavedApps = true
            verify(DaemonStack.pause(top.game))
            tryVerify(() => row("saved-" + top.game) && !row(key), 15000)
            verify(findChild(panel.list, "savedHeader") !== null)
            // Ctrl+A also takes the saved ones when they are hidden.
            DaemonStack.appState.showSavedApps = false
            tryVerify(() => !row("saved-" + top.game), 3000)
            panel.forceActiveFocus()
            keyClick(Qt.Key_A, Qt.ControlModifier)
            compare(selected(), 3)
            keyClick(Qt.Key_Escape)
        }

        function test_9_ignore_shows_a_banner_with_manage() {
            choose("playing-" + top.music, "ignoreItem")
            const banner = findChild(panel, "notificationBanner")
            tryVerify(() => banner.visible && findChild(banner, "message").text === "Music ignored", 5000)
            compare(banner.Accessible.name, "Info: Music ignored")
            const manage = findChild(banner, "actionButton")
            verify(manage.visible)
            compare(manage.text, "Manage")
            tryVerify(() => DaemonStack.request({command: "list"}).data[String(top.music)] === undefined
                      || DaemonStack.request({command: "list"}).data[String(top.music)].settings.ignored === true, 5000)
            mouseClick(manage)
            tryVerify(() => !banner.visible, 2000)
        }
    }
}
