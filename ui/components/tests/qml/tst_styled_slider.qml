import QtQuick
import QtTest
import Kestrella.Components

// The drawn slider: thumb, fill, track and marker where the control puts
// them; a value written from outside emits no gesture signal.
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

    function test_drawn_geometry_data() {
        return [
            { tag: "50 %", value: 0.5, thumb: 57, fill: 57 },
            { tag: "150 %", value: 1.5, thumb: 157, fill: 157 },
            { tag: "0 %", value: 0, thumb: 7, fill: 7 },
            { tag: "above the range, drawn clamped", value: 2.7, thumb: 207, fill: 207 },
            { tag: "below the range, drawn clamped", value: -0.4, thumb: 7, fill: 7 },
        ];
    }

    function test_drawn_geometry(data) {
        const slider = testCase.createTemporaryObject(sliderComponent, testCase, { value: data.value });
        testCase.compare(testCase.findChild(slider, "thumb").x, data.thumb - 7);
        testCase.compare(testCase.findChild(slider, "thumb").width, 14);
        testCase.compare(testCase.findChild(slider, "fill").width, data.fill);
        testCase.compare(testCase.findChild(slider, "track").width, 200);
        testCase.compare(testCase.findChild(slider, "unityMarker").x, 107 - 1);
        testCase.compare(testCase.findChild(slider, "unityMarker").height, 12);
        testCase.verify(!testCase.findChild(slider, "tooltip").visible);
        testCase.compare(slider.Accessible.name, "Music volume");
    }

    function test_compact_over_0_to_1_has_no_marker() {
        const slider = testCase.createTemporaryObject(sliderComponent, testCase,
                                                      { value: 0.5, to: 1, compact: true, width: 210 });
        testCase.compare(slider.height, 14);
        testCase.verify(!testCase.findChild(slider, "unityMarker").visible);
        testCase.compare(testCase.findChild(slider, "thumb").x, 105 - 5);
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
