// The "list" reply written straight into text must be the general writer's
// text byte for byte: pids whose decimal texts sort otherwise than their
// values, the processes of one bundle folded to the most recently seen, every
// optional metadata member present or absent, texts that need escaping or are
// not UTF-8, gains that are not exact in decimal or not finite.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_core/response.hpp"
#include "kestrella_daemon/network/client_handler.hpp"

namespace {

namespace shared = kestrella_daemon::state::shared;
namespace client_handler = kestrella_daemon::network::client_handler;
using kestrella_client_protocol::AudioState;
using shared::AppMetadata;
using shared::AppSnapshotEntry;

// Builds one snapshot entry whose mute, pinned and ignored flags follow from the pid, so differing
// pids also vary the settings in the written text.
AppSnapshotEntry entry(std::uint32_t pid, float gain, bool added, std::optional<AppMetadata> metadata,
                       AudioState audio = AudioState::Inactive) {
  AppSnapshotEntry e;
  e.pid = pid;
  e.settings.gain = gain;
  // With the two remainder rules below, pid 0 has all three flags set, pid 100 is muted and
  // pinned, and pid 11 has none. Changing a pid in a case therefore changes its settings too.
  e.settings.mute = pid % 2 == 0;
  e.settings.added = added;
  e.settings.pinned = pid % 5 == 0;
  e.settings.ignored = pid % 7 == 0;
  e.metadata = std::move(metadata);
  e.audio_state = audio;
  return e;
}

// Fills only the name, the id and the time last seen; entries given the same id are what the
// folding cases rely on.
AppMetadata bundle(const std::string& id, std::optional<std::int64_t> last_seen) {
  AppMetadata m;
  m.app_name = "App " + id;
  m.bundle_id = id;
  m.last_seen = last_seen;
  return m;
}

TEST(ListReply, WrittenDirectlyEqualsTheGeneralWriter) {
  AppMetadata odd;
  // The space after \x01 ends the hex escape, which would otherwise swallow the C of the next
  // word. The byte 0xff can't occur in valid UTF-8.
  odd.app_name = "Quote \" back\\slash\nnew line \x01 Caf\u00e9 \xff";
  odd.bundle_path = "/Applications/A \"B\".app";
  odd.is_system_process = true;
  odd.last_seen = -5;
  odd.pending_refresh = true;

  struct Case {
    const char* name;
    std::vector<AppSnapshotEntry> entries;
  };
  // As texts the pids of the second case sort 0, 10, 100, 4294967295, 9, while by value 9 comes
  // second. In the folding case 200 and 100 tie at 30, and 400 is newer still but is the one org.a
  // entry not added.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"pids sorted as texts",
       {entry(9, 1.0f, false, std::nullopt), entry(10, 0.7f, false, std::nullopt),
        entry(100, 2.0f, false, std::nullopt), entry(0, 0.0f, false, std::nullopt),
        entry(4294967295u, 1e-7f, false, std::nullopt)}},
      {"one bundle folded to its most recently seen, a tie to the first",
       {entry(300, 0.5f, true, bundle("org.a", 10)), entry(200, 0.5f, true, bundle("org.a", 30)),
        entry(100, 0.5f, true, bundle("org.a", 30)), entry(400, 0.5f, false, bundle("org.a", 99)),
        entry(500, 0.5f, true, bundle("org.b", std::nullopt)), entry(600, 0.5f, true, bundle("org.b", std::nullopt))}},
      {"every metadata member, none, and texts to escape",
       {entry(11, std::numeric_limits<float>::quiet_NaN(), true, odd, AudioState::Playing),
        entry(12, std::numeric_limits<float>::infinity(), false, AppMetadata{}, AudioState::Idle),
        entry(13, 0.33f, true, std::nullopt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string general = kestrella_core::Response::ok(client_handler::list_data(c.entries)).to_json();
    // Equality shows only that both writers agree; which process of a bundle is listed is checked
    // by the next test.
    EXPECT_EQ(client_handler::list_reply_line(c.entries), general);
  }
}

// The process that plays stands for its application, however much more
// recently another of its processes was seen.
TEST(ListReply, OneBundleIsListedAsItsPlayingProcess) {
  struct Case {
    const char* name;
    std::vector<AppSnapshotEntry> entries;
    std::uint32_t listed;
  };
  // The entry order varies too: the second case puts the newer process first, so neither the
  // position nor the time alone gives the expected pid in every case.
  const std::vector<Case> cases = {
      {"an older playing process over a newer idle one",
       {entry(100, 1.0f, true, bundle("org.a", 10), AudioState::Playing),
        entry(200, 1.0f, true, bundle("org.a", 20), AudioState::Idle)},
       100},
      {"over a newer one that stopped",
       {entry(200, 1.0f, true, bundle("org.a", 20), AudioState::Inactive),
        entry(100, 1.0f, true, bundle("org.a", 10), AudioState::Playing)},
       100},
      {"two that play: the more recently seen",
       {entry(100, 1.0f, true, bundle("org.a", 10), AudioState::Playing),
        entry(200, 1.0f, true, bundle("org.a", 20), AudioState::Playing)},
       200},
      {"none plays: the more recently seen",
       {entry(100, 1.0f, true, bundle("org.a", 10), AudioState::Idle),
        entry(200, 1.0f, true, bundle("org.a", 20), AudioState::Inactive)},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = client_handler::list_data(c.entries);
    const std::string text = kestrella_core::Response::ok(data).to_json();
    for (const auto& e : c.entries) {
      // The quotes and the colon make this match a pid used as an object key, not the same digits
      // as a plain number.
      const bool shown = text.find("\"" + std::to_string(e.pid) + "\":") != std::string::npos;
      // Checked for each entry, so the process folded away must be absent just as the listed one
      // must be present.
      EXPECT_EQ(shown, e.pid == c.listed) << e.pid << " in " << text;
    }
    EXPECT_EQ(client_handler::list_reply_line(c.entries), text);
  }
}

}  // namespace
