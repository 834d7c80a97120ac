import QtQuick
import QtTest
import Kestrella.MainWindow
import Kestrella.TestStack

// The Apps tab and the selection toolbar against the real daemon: Music
// pinned, Game saved (playing), Video call ignored.
Item {
    id: top
    width: 640
    height: 620

    property int music: 0
    property int game: 0
    property int call: 0

    AppsTabView {
        id: tab
        width: 640
        height: 480
        appState: DaemonStack.appState
    }

    SelectionToolbar {
        id: toolbar
        y: 490
        width: 640
        appState: DaemonStack.appState
    }

    TestCase {
        id: test
        name: "ViewsE2E"
        when: windowShown

        function row(id) { return findChild(tab, id) }
        function sliderOf(id) { return findChild(row(id), "volumeSlider") }
        // The slider's x for a value (regular slider: thumb 14).
        function xFor(slider, value) { return 7 + (value - slider.from) / (slider.to - slider.from) * (slider.width - 14) }

        // What the tab and the daemon hold, for a failure's message.
        function held() {
            const vm = tab.viewModel
            return "tab: pinned " + vm.pinnedCount + ", saved " + vm.savedCount + ", ignored " + vm.ignoredCount
                    + "; daemon: " + JSON.stringify(DaemonStack.request({command: "list"}))
        }

        // The pushes for `pid` since the last reset whose gain is `gain`
        // (two decimals), or those whose gain is not when `except`.
        function pushesAt(pid, gain, except) {
            const all = DaemonStack.pushes("settings_updated", pid)
            const found = []
            for (let i = 0; i < all.length; ++i) {
                if ((all[i].settings.gain.toFixed(2) === gain) !== !!except) found.push(all[i])
            }
            return found
        }

        function initTestCase() {
            verify(DaemonStack.start())
            top.music = DaemonStack.play("Music", "org.example.music", 330)
            top.game = DaemonStack.play("Game", "org.example.game", 550)
            top.call = DaemonStack.play("Video call", "org.example.call", 440)
            verify(top.music > 0 && top.game > 0 && top.call > 0)
            verify(DaemonStack.send({command: "set", pid: top.music, pinned: true}))
            verify(DaemonStack.send({command: "set", pid: top.game, gain: 1.0}))
            verify(DaemonStack.send({command: "set", pid: top.call, ignored: true}))
            const listed = () => row("pinned-" + top.music) && row("saved-" + top.game) && row("ignored-" + top.call)
            for (let waited = 0; !listed() && waited < 10000; waited += 100) wait(100)
            verify(listed(), held())
            // What starting announced is behind us.
            wait(500)
        }

        function cleanupTestCase() { DaemonStack.stop() }

        function test_1_lists_by_kind() {
            verify(!row("saved-" + top.music))
            verify(!sliderOf("ignored-" + top.call).visible)
            compare(tab.viewModel.pinnedCount, 1)
            compare(tab.viewModel.ignoredCount, 1)
        }

        function test_2_drag_to_150_percent() {
            const slider = sliderOf("saved-" + top.game)
            const y = slider.height / 2
            mousePress(slider, xFor(slider, slider.value), y)
            mouseMove(slider, xFor(slider, 1.5), y)
            mouseRelease(slider, xFor(slider, 1.5), y)
            tryVerify(() => Math.abs(DaemonStack.gain(top.game) - 1.5) < 1e-6, 5000)
        }

        function test_3_a_one_second_drag_is_throttled() {
            const slider = sliderOf("saved-" + top.game)
            const y = slider.height / 2
            // The last drag's sends may still be on their way (the daemon
            // reached 150 % at its move, its release follows): its 150 % is
            // no value of this drag and is left out of the count below. Its
            // press (100 %) went out first, so it is heard before any 150 %.
            tryVerify(() => pushesAt(top.game, "1.50").length > 0, 5000, "the last drag's 150 % was not heard")
            DaemonStack.resetPushes()
            const pressed = Date.now()
            mousePress(slider, xFor(slider, 1.0), y)
            let step = 0
            while (Date.now() - pressed < 1000) {
                mouseMove(slider, xFor(slider, 0.4 + (step % 100) * 0.01), y)
                step += 1
                wait(10)
            }
            mouseMove(slider, xFor(slider, 0.8), y)
            // A loaded machine stretches the drag: the throttle's bound is
            // counted on the drag's real length, not on the second asked for.
            const dragged = Date.now() - pressed
            mouseRelease(slider, xFor(slider, 0.8), y)
            tryVerify(() => Math.abs(DaemonStack.gain(top.game) - 0.8) < 1e-6, 5000)
            wait(500)
            const sent = pushesAt(top.game, "1.50", true).length
            console.log("settings_updated during a drag of " + dragged + " ms (" + step + " moves): " + sent)
            // The press, at least one value while dragging, the release.
            verify(sent >= 3, "sent " + sent)
            // At most one value per 100 ms from the press to the last move
            // (a millisecond's slack each end for the two clocks), and the
            // release's; unthrottled, every one of the moves would go.
            const most = 2 + Math.floor((dragged + 2) / 100)
            verify(sent <= most, "sent " + sent + " in " + dragged + " ms, at most " + most)
        }

        function test_4_dragging_a_muted_row_sends_the_gain_then_the_unmute() {
            verify(DaemonStack.send({command: "set", pid: top.game, mute: true}))
            const theRow = row("saved-" + top.game)
            tryVerify(() => theRow.muted, 5000)
            DaemonStack.resetPushes()
            const slider = sliderOf("saved-" + top.game)
            const y = slider.height / 2
            mousePress(slider, xFor(slider, 1.2), y)
            mouseRelease(slider, xFor(slider, 1.2), y)
            tryVerify(() => !DaemonStack.muted(top.game) && Math.abs(DaemonStack.gain(top.game) - 1.2) < 1e-6, 5000)
            // Only this drag's pushes carry 120 %: the mute's own push and a
            // late one of the last drag (80 %) may come in any order with
            // the reset above.
            const pushes = pushesAt(top.game, "1.20")
            verify(pushes.length >= 2, JSON.stringify(DaemonStack.pushes("settings_updated", top.game)))
            compare(pushes[0].settings.mute, true)
            compare(pushes[pushes.length - 1].settings.mute, false)
            tryVerify(() => !theRow.muted, 5000)
        }

        function test_5_a_gain_from_another_client_moves_the_slider_without_an_echo() {
            wait(300)
            DaemonStack.resetPushes()
            verify(DaemonStack.send({command: "set", pid: top.music, gain: 0.7}))
            tryVerify(() => Math.abs(sliderOf("pinned-" + top.music).value - 0.7) < 1e-6, 5000)
            wait(700)
            compare(DaemonStack.pushCount("settings_updated", top.music), 1)
        }

        function choose(rowId, item) {
            const button = findChild(row(rowId), "actionsButton")
            verify(button, rowId)
            mouseClick(button)
            const menuItem = findChild(button, item)
            verify(menuItem, item)
            menuItem.triggered()
        }

        function test_6_menu_actions_move_and_drop_rows() {
            choose("pinned-" + top.music, "menuPin")          // Unpin
            tryVerify(() => row("saved-" + top.music) && !row("pinned-" + top.music), 5000)
            choose("saved-" + top.music, "menuPin")           // Pin
            tryVerify(() => row("pinned-" + top.music) && !row("saved-" + top.music), 5000)
            choose("saved-" + top.game, "menuIgnore")
            tryVerify(() => row("ignored-" + top.game) && !row("saved-" + top.game), 5000)
            choose("ignored-" + top.game, "menuUnignore")
            tryVerify(() => row("saved-" + top.game) && !row("ignored-" + top.game), 5000)
            // A process that still plays is found again: hold it still first.
            verify(DaemonStack.pause(top.call))
            choose("ignored-" + top.call, "menuRemove")
            tryVerify(() => !row("ignored-" + top.call), 5000)
        }

        function test_7_toolbar_mutes_a_half_muted_selection() {
            verify(DaemonStack.send({command: "set", pid: top.music, mute: true}))
            verify(DaemonStack.send({command: "set", pid: top.game, mute: false}))
            DaemonStack.select([top.music, top.game])
            tryVerify(() => toolbar.model.selectedCount === 2 && !toolbar.model.allMuted, 5000)
            const mute = findChild(toolbar, "muteButton")
            compare(mute.label, "Mute all selected")
            mouseClick(mute)
            tryVerify(() => DaemonStack.muted(top.music) && DaemonStack.muted(top.game), 5000)
            tryCompare(mute, "label", "Unmute all selected", 5000)
            // The level covers the last half second, and the plug-in hears of
            // the mute after the daemon: wait until both are silent there.
            tryVerify(() => DaemonStack.toneDbfs(330) < -60 && DaemonStack.toneDbfs(550) < -60, 5000,
                      "still heard")
        }

        function test_8_toolbar_preset_and_panel() {
            mouseClick(findChild(toolbar, "preset50"))
            tryVerify(() => DaemonStack.gain(top.music) === 0.5 && DaemonStack.gain(top.game) === 0.5, 5000)

            verify(DaemonStack.send({command: "set", pid: top.game, gain: 0.505}))
            tryVerify(() => Math.abs(sliderOf("saved-" + top.game).value - 0.505) < 1e-6, 5000)
            toolbar.model.togglePanel()
            compare(toolbar.model.volumeSliderValue.toFixed(3), "0.500")
            toolbar.model.togglePanel()
            verify(DaemonStack.send({command: "set", pid: top.game, gain: 0.52}))
            tryVerify(() => Math.abs(sliderOf("saved-" + top.game).value - 0.52) < 1e-6, 5000)
            toolbar.model.togglePanel()
            compare(toolbar.model.volumeSliderValue, 1.0)

            // The panel unrolls over 0.2 s: press once it is open.
            const panel = findChild(toolbar, "volumePanel")
            tryVerify(() => panel.opacity === 1 && panel.height === panel.fullHeight, 2000)
            // 200 usable points: one point per percent.
            const slider = findChild(toolbar, "panelSlider")
            slider.width = 210
            wait(50)
            mousePress(slider, 5 + 29, slider.height / 2)
            compare(slider.tooltipText, "29%")
            compare(findChild(toolbar, "panelPercent").text, "28%")
            mouseRelease(slider, 5 + 29, slider.height / 2)
            tryVerify(() => Math.abs(DaemonStack.gain(top.music) - 0.29) < 1e-6
                      && Math.abs(DaemonStack.gain(top.game) - 0.29) < 1e-6, 5000)
        }
    }
}
