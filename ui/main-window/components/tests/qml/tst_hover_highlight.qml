import QtQuick
import QtTest
import Kestrella.Components

// The hover highlight: shows and raises the parent's hover flag only when
// enabled; leaving never lowers the parent flag.
TestCase {
    id: testCase
    name: "HoverHighlight"
    when: windowShown
    width: 200
    height: 100

    Component {
        id: highlightComponent
        HoverHighlight {
            x: 50
            y: 30
            cornerRadius: 6
            horizontalPadding: 4
            verticalPadding: 4
            Rectangle { width: 20; height: 20; color: "gray" }
        }
    }

    Component {
        id: spyComponent
        SignalSpy { signalName: "parentHoverRaised" }
    }

    function test_highlight_by_enabled_data() {
        return [
            { tag: "enabled", enabled: true, raises: 1, opacity: 0.15 },
            { tag: "disabled", enabled: false, raises: 0, opacity: 0 },
        ];
    }

    function test_highlight_by_enabled(data) {
        const item = testCase.createTemporaryObject(highlightComponent, testCase, { highlightEnabled: data.enabled });
        const spy = testCase.createTemporaryObject(spyComponent, testCase, { target: item });
        testCase.compare(item.width, 28);
        testCase.compare(item.height, 28);
        const highlight = testCase.findChild(item, "highlight");
        testCase.compare(highlight.opacity, 0);
        testCase.compare(highlight.radius, 6);

        testCase.mouseMove(testCase, 5, 5);
        testCase.mouseMove(item, 2, 2);  // the padding is part of the hover area
        testCase.tryCompare(item, "isHovering", data.enabled);
        testCase.compare(highlight.opacity, data.opacity);
        testCase.compare(spy.count, data.raises);

        testCase.mouseMove(testCase, 5, 5);
        testCase.tryCompare(item, "isHovering", false);
        testCase.compare(highlight.opacity, 0);
        testCase.compare(spy.count, data.raises);  // leaving raises nothing, lowers nothing
    }

    function test_switching_off_hides_at_once() {
        const item = testCase.createTemporaryObject(highlightComponent, testCase);
        testCase.mouseMove(item, 10, 10);
        testCase.tryCompare(item, "isHovering", true);
        item.highlightEnabled = false;
        testCase.compare(testCase.findChild(item, "highlight").opacity, 0);
        testCase.mouseMove(testCase, 5, 5);
    }
}
