import QtQuick
import QtTest
import Kestrella.Components

// The drawn slider driven by the mouse: the thumb, the fill and the
// tooltip follow; a value written from outside emits no gesture signal.
TestCase {
    id: testCase
    name: "StyledSlider"
    when: windowShown
    width: 260
    height: 80

    Component {
        id: sliderComponent
        StyledSlider {
            x: 20
            y: 40
            width: 214
            from: 0
            to: 2
            stepSize: 0.01
            showUnityMarker: true
            accessibilityLabelText: "Music volume"
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    function test_drag_to_150_percent() {
        const slider = testCase.createTemporaryObject(sliderComponent, testCase, { value: 0.5 });
        const moved = testCase.createTemporaryObject(spyComponent, testCase, { target: slider, signalName: "moved" });
        const editing = testCase.createTemporaryObject(spyComponent, testCase,
                                                       { target: slider, signalName: "editingChanged" });
        testCase.compare(testCase.findChild(slider, "thumb").x, 57 - 7);
        testCase.mousePress(slider, 57, 10);
        testCase.verify(testCase.findChild(slider, "tooltip").visible);
        testCase.mouseMove(slider, 157, 10);
        testCase.compare(slider.value, 1.5);
        testCase.compare(testCase.findChild(slider, "tooltip").children[1].text, "150%");
        testCase.compare(testCase.findChild(slider, "thumb").x, 157 - 7);
        testCase.compare(testCase.findChild(slider, "fill").width, 157);
        testCase.mouseRelease(slider, 157, 10);
        testCase.verify(!testCase.findChild(slider, "tooltip").visible);
        testCase.compare(editing.count, 2);
        testCase.compare(moved.count, 2);
        testCase.compare(slider.Accessible.name, "Music volume");
    }

    function test_value_from_outside_sends_nothing() {
        const slider = testCase.createTemporaryObject(sliderComponent, testCase, { value: 1.0 });
        const moved = testCase.createTemporaryObject(spyComponent, testCase, { target: slider, signalName: "moved" });
        slider.value = 2.7;
        testCase.compare(moved.count, 0);
        testCase.compare(testCase.findChild(slider, "thumb").x, 207 - 7);  // drawn clamped
        testCase.compare(testCase.findChild(slider, "unityMarker").x, 107 - 1);
    }
}
