import QtQuick
import QtTest
import Kestrella.Components
import Kestrella.MainWindow
import Kestrella.TestStack

// The panel's banners against the real daemon: notifications and their
// buttons, the waiting banner, their stacking with the selection toolbar,
// and the issue banner once the daemon is killed (the last case: its
// stack ends with it).
Item {
    id: top
    width: 600
    height: 640

    property int music: 0

    MainView {
        id: panel
        anchors.fill: parent
        appState: DaemonStack.appState
    }

    TestCase {
        id: test
        name: "BannersE2E"
        when: windowShown

        function banner() { return findChild(panel, "notificationBanner") }
        function waiting() { return findChild(panel, "waitingBanner") }
        function issue() { return findChild(panel, "issueBanner") }
        // The toolbar's place in the banners' column (the toolbar itself is
        // made for each selection).
        function toolbar() { return findChild(panel, "toolbarSlot") }
        function messageOf(item) { return findChild(item, "message").text }

        function initTestCase() {
            verify(DaemonStack.start())
            top.music = DaemonStack.play("Music", "org.example.music", 440)
            verify(top.music > 0)
        }

        function cleanupTestCase() { DaemonStack.stop() }

        function cleanup() {
            if (DaemonStack.appState) {
                DaemonStack.appState.isWaitingForDevice = false
                DaemonStack.select([])
            }
            if (banner().visible) mouseClick(findChild(banner(), "dismissButton"))
            tryVerify(() => !banner().visible, 2000)
        }

        function test_1_accessibility_labels_data() {
            return [
                { tag: "error", type: "error", spoken: "Error: ", icon: "exclamationmark.triangle.fill" },
                { tag: "warning", type: "warning", spoken: "Warning: ", icon: "exclamationmark.circle.fill" },
                { tag: "info", type: "info", spoken: "Info: ", icon: "info.circle.fill" },
            ]
        }
        function test_1_accessibility_labels(data) {
            DaemonStack.notify(data.type, "Output device changed")
            tryVerify(() => banner().visible, 2000)
            compare(banner().Accessible.name, data.spoken + "Output device changed")
            compare(findChild(banner(), "kindIcon").name, data.icon)
            compare(messageOf(banner()), "Output device changed")
            verify(!findChild(banner(), "actionButton").visible)
        }

        function test_1b_slides_in_from_the_top_unless_motion_is_reduced_data() {
            return [ { tag: "motion", reduce: false }, { tag: "reduce motion", reduce: true } ]
        }
        function test_1b_slides_in_from_the_top_unless_motion_is_reduced(data) {
            Environment.reduceMotion = data.reduce
            const b = banner()
            DaemonStack.notify("info", "Arriving")
            // Before the first frame of the way in.
            verify(b.visible)
            compare(b.opacity, 0)
            if (data.reduce) compare(b.slideOffset, 0)
            else verify(b.slideOffset < 0, "offset " + b.slideOffset)
            tryVerify(() => b.opacity === 1 && b.slideOffset === 0, 2000)
            // The way out keeps the text until the banner is gone.
            mouseClick(findChild(b, "dismissButton"))
            compare(messageOf(b), "Arriving")
            verify(b.visible)
            tryVerify(() => !b.visible, 2000)
            compare(b.slideOffset, 0)
            Environment.reduceMotion = false
        }

        function test_2_action_runs_once_and_dismisses() {
            const runs = DaemonStack.notificationActionRuns()
            DaemonStack.notify("info", "Music ignored", "Manage")
            tryVerify(() => banner().visible, 2000)
            const action = findChild(banner(), "actionButton")
            verify(action.visible)
            compare(action.Accessible.name, "Manage")
            mouseClick(action)
            tryVerify(() => !banner().visible, 2000)
            compare(DaemonStack.notificationActionRuns(), runs + 1)
        }

        function test_3_close_dismisses_without_the_action() {
            const runs = DaemonStack.notificationActionRuns()
            DaemonStack.notify("warning", "Device disconnected", "Choose")
            tryVerify(() => banner().visible, 2000)
            mouseClick(findChild(banner(), "dismissButton"))
            tryVerify(() => !banner().visible, 2000)
            compare(DaemonStack.notificationActionRuns(), runs)
            verify(!banner().shown)
        }

        function test_4_waiting_banner_counts_on_its_clock() {
            DaemonStack.appState.isWaitingForDevice = true
            tryVerify(() => waiting() !== null && waiting().visible, 2000)
            const w = waiting()
            w.ticking = false
            compare(w.elapsedSeconds, 0)
            compare(messageOf(w), "Loading driver...")
            compare(w.Accessible.name, "Loading driver...")
            for (let i = 0; i < 9; ++i) w.tick()
            compare(messageOf(w), "Loading driver...")
            w.tick()
            compare(messageOf(w), "Installing driver, this can take a minute...")
            // A new wait starts counting from 0 again.
            DaemonStack.appState.isWaitingForDevice = false
            tryVerify(() => waiting() === null, 2000)
            DaemonStack.appState.isWaitingForDevice = true
            tryVerify(() => waiting() !== null, 2000)
            waiting().ticking = false
            compare(waiting().elapsedSeconds, 0)
        }

        function test_5_notification_waiting_and_toolbar_stack_8_apart() {
            DaemonStack.notify("error", "Failed to ignore app: no such application")
            DaemonStack.appState.isWaitingForDevice = true
            DaemonStack.select([top.music])
            tryVerify(() => banner().visible && waiting() !== null && toolbar().visible, 3000)
            waiting().ticking = false
            const slot = findChild(panel, "waitingSlot")
            const stack = [banner(), slot, toolbar()]
            // The column's move and fade have ended once every gap is 8.
            tryVerify(() => {
                for (let i = 1; i < stack.length; ++i) {
                    if (Math.abs(stack[i].y - (stack[i - 1].y + stack[i - 1].height) - 8) > 0.5) return false
                }
                return stack.every(item => item.opacity === 1)
            }, 3000, "banner y " + banner().y + " h " + banner().height + ", waiting y " + slot.y + " h "
                     + slot.height + ", toolbar y " + toolbar().y)
            verify(!issue().visible)
            waitForRendering(panel)
            grabImage(panel).save(DaemonStack.shotPath("main-live-banners-stacked"))
        }

        function test_6_killed_daemon_brings_the_issue_banner() {
            verify(!issue().visible)
            DaemonStack.killDaemon()
            tryVerify(() => !DaemonStack.appState.isConnected, 15000)
            tryVerify(() => issue().visible, 5000)
            compare(messageOf(issue()), "Not connected to daemon")
            compare(issue().Accessible.name, "Issue: Not connected to daemon")
            const diagnostics = findChild(issue(), "diagnosticsButton")
            verify(diagnostics.visible)
            compare(diagnostics.text, "Diagnostics")
            compare(diagnostics.Accessible.description, "Opens diagnostics to troubleshoot connection")
            tryVerify(() => issue().opacity === 1, 2000)
            waitForRendering(panel)
            grabImage(panel).save(DaemonStack.shotPath("main-live-daemon-killed"))

            // While it waits for the device, that banner stands alone.
            DaemonStack.appState.isWaitingForDevice = true
            tryVerify(() => waiting() !== null && waiting().visible && !issue().visible, 2000)
            DaemonStack.appState.isWaitingForDevice = false
            tryVerify(() => issue().visible, 2000)
        }
    }
}
