import QtQuick
import QtTest
import Kestrella.Testing

// The fixture view shows what its C++ object holds, and follows it.
TestCase {
    id: testCase
    name: "ProbeView"
    when: windowShown

    Component {
        id: viewComponent
        ProbeView {}
    }

    function test_view_shows_the_cpp_property() {
        const view = testCase.createTemporaryObject(viewComponent, testCase);
        testCase.verify(view !== null, "ProbeView was created");
        testCase.compare(view.probe.greeting, "Hello from C++");
        const greeting = testCase.findChild(view, "greetingLabel");
        testCase.compare(greeting.text, "Hello from C++");
        testCase.compare(testCase.findChild(view, "levelBar").value, 60);

        view.probe.greeting = "changed in C++";
        view.probe.level = 250;
        testCase.compare(greeting.text, "changed in C++");
        testCase.compare(testCase.findChild(view, "levelBar").value, 100);
    }
}
