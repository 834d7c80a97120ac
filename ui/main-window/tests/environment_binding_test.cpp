/*
 * Passes a fake source's options through the preferences into the shared environment, checking the
 * values at binding, after an announced change and once the preferences are destroyed.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <memory>

#include "environment.hpp"
#include "environment_binding.hpp"
#include "kestrella_ui/state/accessibility_preferences.hpp"

namespace kestrella_ui {
namespace {

TEST(EnvironmentBinding, TheViewsFollowTheSystemsOptions) {
  auto source = std::make_unique<FakeAccessibilitySource>();
  source->options = {true, false, true};
  // Taken before the move, which leaves source null.
  auto* fake = source.get();
  {
    AccessibilityPreferences prefs(std::move(source));
    Environment& env = Environment::shared();
    followAccessibilityPreferences(prefs, env);
    EXPECT_TRUE(env.reduceMotion());
    EXPECT_FALSE(env.reduceTransparency());
    EXPECT_TRUE(env.increaseContrast());

    fake->options = {false, true, false};
    fake->announce();
    // Only this option turns true; the other two are read without further waiting.
    ASSERT_TRUE(QTest::qWaitFor([&] { return env.reduceTransparency(); }));
    EXPECT_FALSE(env.reduceMotion());
    EXPECT_FALSE(env.increaseContrast());
  }
  // The preferences are gone: the environment keeps what it had and
  // nothing reaches a destroyed object.
  EXPECT_TRUE(Environment::shared().reduceTransparency());
  // The shared environment outlives this test, so the one option left on is cleared.
  Environment::shared().setReduceTransparency(false);
}

}  // namespace
}  // namespace kestrella_ui
