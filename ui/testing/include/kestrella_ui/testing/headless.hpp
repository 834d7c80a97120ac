#pragma once

namespace kestrella_ui::testing {

// Chooses the offscreen platform and the software scene graph unless the
// environment already chose something else, so that test programs and tools
// run on a machine without a display. Call before the application object
// exists.
void useHeadlessDefaults();

}  // namespace kestrella_ui::testing
