// The selection toolbar's decisions: what its pin and mute buttons offer,
// the common gain the volume panel opens at, the panel's percentage, and
// that each gesture sends to every selected application.
#include <gtest/gtest.h>

#include <QTest>

#include <set>

#include "../../state/tests/support.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "selection_toolbar_model.hpp"
#include "slider_control.hpp"

namespace kestrella_ui {
namespace {

using test::entry;
using test::meta;

// Builds a playing entry that is marked as added and named after its pid, so that a test varies
// only gain, mute and pin.
AppEntry app(std::uint32_t pid, float gain, bool mute = false, bool pinned = false) {
  AppSettings s;
  s.gain = gain;
  s.mute = mute;
  s.pinned = pinned;
  s.added = true;
  return entry(pid, meta("App " + std::to_string(pid)), AudioState::playing, s);
}

TEST(SelectionToolbar, SummaryOfTheSelection) {
  struct Case {
    const char* name;
    QList<AppEntry> selected;
    bool allPinned;
    bool allMuted;
    std::optional<double> common;
  };
  // An empty selection counts as all pinned and all muted, yet has no common gain. Where the gains
  // are close enough, the expected value is that of the first entry and not the mean: 0.5 and
  // 0.505 give 0.5, not 0.5025. One unmuted entry is enough to clear allMuted.
  const Case cases[] = {
      {"nothing listed", {}, true, true, std::nullopt},
      {"0.5 and 0.505", {app(1, 0.5f), app(2, 0.505f)}, false, false, 0.5},
      {"0.5 and 0.52", {app(1, 0.5f), app(2, 0.52f)}, false, false, std::nullopt},
      // Single precision puts 0.51 just under 0.01 away from 0.5.
      {"0.5 and 0.51", {app(1, 0.5f), app(2, 0.51f)}, false, false, 0.5},
      {"half muted", {app(1, 1.0f, true), app(2, 1.0f, false)}, false, false, 1.0},
      {"all muted and pinned", {app(1, 1.5f, true, true), app(2, 1.5f, true, true)}, true, true, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = summarizeSelection(c.selected);
    EXPECT_EQ(summary.allPinned, c.allPinned);
    EXPECT_EQ(summary.allMuted, c.allMuted);
    // Stops the test on a mismatch, because the check below dereferences the optional.
    ASSERT_EQ(summary.commonVolume.has_value(), c.common.has_value());
    if (c.common) {
      EXPECT_NEAR(*summary.commonVolume, *c.common, 1e-6);
    }
  }
}

TEST(SelectionToolbar, PanelPercentTruncatesWhereTheTooltipRounds) {
  struct Case {
    double value;
    const char* panel;
    const char* tooltip;
  };
  // In double precision 0.29 * 100 comes to 28.999999999999996, which truncates to 28 and rounds
  // to 29; 0.58 and 1.16 fall just short in the same way. 0.5 and 2.0 multiply exactly, so both
  // texts agree.
  const Case cases[] = {
      {0.29, "28%", "29%"}, {0.58, "57%", "58%"}, {1.16, "115%", "116%"}, {0.5, "50%", "50%"}, {2.0, "200%", "200%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(panelPercentText(c.value), QString::fromLatin1(c.panel));
    EXPECT_EQ(percentText(c.value), QString::fromLatin1(c.tooltip));
  }
}

// A toolbar connected to a state whose volume requests are recorded instead of carried out. The
// member order matters: `state` refers into `fixture`, and `toolbar`, declared last, is destroyed
// before the state it was given.
struct ToolbarFixture {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  KestrellaState& state = fixture.state;
  SelectionToolbarModel toolbar;

  explicit ToolbarFixture(const QList<AppEntry>& apps) {
    state.setServices(nullptr, &volume, nullptr);
    state.setApps(apps);
    state.appList().updateSections();
    toolbar.setAppState(&state);
  }
  // Waits up to two seconds for `n` requests, then 20 ms more so that a surplus one would also be
  // caught. The multiset ignores the order of sending but keeps duplicates. The record is cleared
  // at the end, so each call returns only what was sent since the previous one.
  std::multiset<QString> sentAfter(std::size_t n) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return volume.sent.size() >= n; }, 2000));
    QTest::qWait(20);
    std::multiset<QString> out;
    for (const auto& [pid, what] : volume.sent) out.insert(QString::number(pid) + ":" + what);
    volume.sent.clear();
    return out;
  }
};

TEST(SelectionToolbar, ButtonsOfferWhatMakesTheSelectionUniform) {
  // App 3 is listed but not selected; a request for it would show up as an extra element in the
  // sets below.
  ToolbarFixture f({app(1, 0.5f, true), app(2, 0.505f, false), app(3, 1.0f)});
  f.state.selectionManager().setSelectedPIDs({1, 2});
  ASSERT_EQ(f.toolbar.selectedCount(), 2);
  EXPECT_FALSE(f.toolbar.allMuted());
  // The selection is half muted, so the button mutes, and pid 1 receives the request although it
  // is muted already.
  f.toolbar.toggleMuted();
  EXPECT_EQ(f.sentAfter(2), (std::multiset<QString>{"1:mute=1", "2:mute=1"}));
  f.toolbar.togglePinned();
  EXPECT_EQ(f.sentAfter(2), (std::multiset<QString>{"1:pinned=1", "2:pinned=1"}));
  f.toolbar.applyPreset(0.5);
  EXPECT_EQ(f.sentAfter(2), (std::multiset<QString>{"1:gain=0.5", "2:gain=0.5"}));
}

TEST(SelectionToolbar, ThePanelOpensAtTheCommonGainAndSendsOnlyGestures) {
  ToolbarFixture f({app(1, 0.5f), app(2, 0.505f), app(3, 0.52f)});
  f.state.selectionManager().setSelectedPIDs({1, 2});
  // A leftover slider position that opening the panel has to replace with the common gain.
  f.toolbar.setVolumeSliderValue(1.7);
  f.toolbar.togglePanel();
  EXPECT_TRUE(f.toolbar.panelOpen());
  EXPECT_DOUBLE_EQ(f.toolbar.volumeSliderValue(), static_cast<double>(0.5f));
  f.toolbar.togglePanel();  // closing changes nothing
  EXPECT_DOUBLE_EQ(f.toolbar.volumeSliderValue(), static_cast<double>(0.5f));

  // 0.5 and 0.52 have no common gain, so the panel opens at 1.0 and not at the 0.5 left from
  // before.
  f.state.selectionManager().setSelectedPIDs({1, 3});
  f.toolbar.togglePanel();
  EXPECT_DOUBLE_EQ(f.toolbar.volumeSliderValue(), 1.0);
  // Requests may arrive only once the event loop runs, so the record is checked after a short
  // wait.
  QTest::qWait(20);
  EXPECT_TRUE(f.volume.sent.empty());  // opening sends nothing

  f.toolbar.sliderMoved(0.8);
  EXPECT_EQ(f.sentAfter(2), (std::multiset<QString>{"1:gain=0.8", "3:gain=0.8"}));
  // An accessibility adjustment sends to the selection too.
  f.toolbar.sliderAdjusted(0.85);
  EXPECT_EQ(f.sentAfter(2), (std::multiset<QString>{"1:gain=0.85", "3:gain=0.85"}));
}

TEST(SelectionToolbar, ASelectedPidNotListedStillReceivesTheBulkAction) {
  ToolbarFixture f({app(1, 0.5f)});
  // The selection keeps pid 77 although no entry has it. The count and the all-pinned and
  // all-muted answers come from listed entries, here none, while the bulk action goes to the
  // selected pids themselves.
  f.state.selectionManager().setSelectedPIDs({77});
  EXPECT_EQ(f.toolbar.selectedCount(), 0);
  EXPECT_TRUE(f.toolbar.allPinned());
  EXPECT_TRUE(f.toolbar.allMuted());
  f.toolbar.toggleMuted();  // all "muted": offers unmute
  EXPECT_EQ(f.sentAfter(1), (std::multiset<QString>{"77:mute=0"}));
  f.toolbar.clearSelection();
  EXPECT_TRUE(f.state.selectionManager().selectedPIDs().isEmpty());
}

}  // namespace
}  // namespace kestrella_ui
