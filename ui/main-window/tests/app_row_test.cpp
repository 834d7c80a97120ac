// The row model behind an application's slider: the gains it sends, the
// unmute after the volume, the throttled drag, and the 200 ms hold of the
// row in its section, on a clock the test moves.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

#include "../../state/tests/support.hpp"
#include "app_row_view_model.hpp"
#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/selection_manager.hpp"

namespace kestrella_ui {
namespace {

using namespace std::chrono_literals;

// The members are built in the order they are declared, so the fixture exists before the reference
// and the model that point into it. They are destroyed in reverse, so the model goes before the
// timers and the state it holds pointers to.
struct RowFixture {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  ManualTimerSource timers;
  KestrellaState& state = fixture.state;
  AppRowViewModel model{4242, &fixture.state, 1.0f};

  RowFixture() {
    state.setServices(nullptr, &volume, nullptr);
    state.setApps({test::entry(4242, test::meta("Music"), AudioState::inactive, test::flags(true))});
    state.appList().updateSections();
    // The clock follows the manual timers, so one advance() moves both the drag's throttle and the
    // end of the hold. The lambda keeps this, so a fixture must stay where it was built.
    model.setTimers(&timers, [this] { return std::chrono::steady_clock::time_point{} + 1h + timers.now(); });
  }
  bool held() { return state.appList().interactingInSaved().contains(4242); }
  // Waits in real time for n requests, then returns all that were recorded and not just the first
  // n, so that a surplus request fails the caller's comparison. The pid of each request is dropped
  // here.
  std::vector<QString> sent(std::size_t n) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return volume.sent.size() >= n; }, 2000));
    QTest::qWait(20);  // nothing more than asked for
    std::vector<QString> out;
    for (const auto& [pid, what] : volume.sent) out.push_back(what);
    return out;
  }
};

TEST(AppRowViewModel, SendsWholePercentGains) {
  struct Case {
    double slider;
    const char* sent;
  };
  // Gains go out as whole percents: 0.756 is 75.6 percent and is sent as 0.76. A value that is not
  // a number ends as full volume instead of reaching the request.
  const Case cases[] = {
      {0.5, "gain=0.5"},
      {0.756, "gain=0.76"},
      {2.0, "gain=2"},
      {0.005, "gain=0.01"},  // halves away from zero
      {std::numeric_limits<double>::quiet_NaN(), "gain=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slider);
    // A new fixture for each case starts with an empty record, so sent(1) sees that case alone.
    RowFixture row;
    QCoro::waitFor(row.model.setVolume(c.slider, false));
    EXPECT_EQ(row.sent(1), std::vector<QString>{QString::fromLatin1(c.sent)});
  }
}

TEST(AppRowViewModel, UnmuteFollowsTheVolumeReply) {
  RowFixture row;
  QCoro::waitFor(row.model.setVolume(1.5, true));
  EXPECT_EQ(row.sent(2), (std::vector<QString>{"gain=1.5", "mute=0"}));
  EXPECT_EQ(row.volume.sent[0].first, 4242u);
  EXPECT_EQ(row.volume.sent[1].first, 4242u);
}

TEST(AppRowViewModel, ADragSendsAtMostOncePerTenthThenTheFinalValue) {
  RowFixture row;
  row.model.editingChanged(true, false, true);
  // Attempts at 0, 50 and 100 ms: the first and the third pass.
  row.model.setSliderValue(1.1);
  row.model.dragValue(1.1, false);
  row.timers.advance(50ms);
  row.model.setSliderValue(1.2);
  row.model.dragValue(1.2, false);
  row.timers.advance(50ms);
  row.model.setSliderValue(1.3);
  row.model.dragValue(1.3, false);
  // No time has passed since 1.3 went out, so the throttle holds 1.34 back. The end of the drag is
  // given no value and must send the one the model kept, or the application would stay at 1.3.
  row.model.setSliderValue(1.34);
  row.model.dragValue(1.34, false);
  row.model.editingChanged(false, false, true);
  EXPECT_EQ(row.sent(3), (std::vector<QString>{"gain=1.1", "gain=1.3", "gain=1.34"}));
}

TEST(AppRowViewModel, InteractionHoldsTheRowUntil200msAfterTheEnd) {
  RowFixture row;
  row.model.setInteracting(true, true);
  EXPECT_TRUE(row.model.isInteracting());
  EXPECT_TRUE(row.held());
  row.model.setInteracting(false, true);
  row.timers.advance(199ms);
  EXPECT_TRUE(row.model.isInteracting());
  EXPECT_TRUE(row.held());
  row.timers.advance(1ms);
  EXPECT_FALSE(row.model.isInteracting());
  EXPECT_FALSE(row.held());
  EXPECT_EQ(row.timers.pending(), 0u);
}

TEST(AppRowViewModel, ANewGestureWithin200msKeepsTheHold) {
  RowFixture row;
  QSignalSpy interacting(&row.model, &AppRowViewModel::isInteractingChanged);
  row.model.setInteracting(true, true);
  row.model.setInteracting(false, true);
  row.timers.advance(150ms);
  row.model.setInteracting(true, true);
  // The first gesture's end would have fallen due 50 ms into this step. That the hold outlasts it
  // shows that a new beginning cancels or outdates the end already scheduled.
  row.timers.advance(500ms);
  EXPECT_TRUE(row.model.isInteracting());
  EXPECT_TRUE(row.held());
  EXPECT_EQ(interacting.count(), 1);  // became true once, never false
}

TEST(AppRowViewModel, AnApplicationGoneBeforeTheEndStaysHeld) {
  RowFixture row;
  row.model.setInteracting(true, true);
  row.model.setInteracting(false, true);
  // The application leaves the state while the end is still pending, so at 200 ms there is no
  // entry for pid 4242 to release.
  row.state.setApps({});
  row.timers.advance(200ms);
  EXPECT_TRUE(row.model.isInteracting());
  EXPECT_TRUE(row.held());
}

TEST(AppRowViewModel, AnEndWithoutABeginningRecomputesTheSectionsOnce) {
  RowFixture row;
  // Every recomputation of the sections prunes (and announces) the selection.
  QSignalSpy recomputed(&row.state.selectionManager(), &SelectionManager::selectedPIDsChanged);
  // The spy is connected after the fixture's own updateSections(), so it counts only what this end
  // causes.
  row.model.setInteracting(false, true);
  row.timers.advance(100ms);
  EXPECT_EQ(recomputed.count(), 0);
  row.timers.advance(100ms);
  EXPECT_EQ(recomputed.count(), 1);
  EXPECT_FALSE(row.model.isInteracting());
}

TEST(AppRowViewModel, AGainFromOutsideMovesTheSliderOnlyWhenIdleAndSendsNothing) {
  RowFixture row;
  row.model.gainChangedFromOutside(0.4);
  EXPECT_DOUBLE_EQ(row.model.sliderValue(), 0.4);
  row.model.setInteracting(true, true);
  row.model.setSliderValue(1.2);
  row.model.gainChangedFromOutside(0.7);
  EXPECT_DOUBLE_EQ(row.model.sliderValue(), 1.2);
  // Requests can arrive through the event loop, so it runs for a moment before the record is taken
  // as empty.
  QTest::qWait(30);
  EXPECT_TRUE(row.volume.sent.empty());
}

TEST(AppRowViewModel, TheModelGoneBeforeTheEndStillReleasesTheRow) {
  RowFixture row;
  auto model = std::make_unique<AppRowViewModel>(4242, &row.state, 1.0f);
  model->setTimers(&row.timers, {});
  model->setInteracting(true, true);
  model->setInteracting(false, true);
  // With the model destroyed, the pending end can rely only on the state and the timers, which
  // outlive it.
  model.reset();
  row.timers.advance(200ms);
  EXPECT_FALSE(row.held());
}

}  // namespace
}  // namespace kestrella_ui
