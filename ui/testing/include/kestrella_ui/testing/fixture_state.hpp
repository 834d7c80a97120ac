#pragma once
// A KestrellaState filled from a JSON fixture, not connected to any daemon,
// for pictures and view tests that need the application list:
//
//   {"apps": [{"pid": 11, "name": "Music", "gain": 0.5, "mute": false,
//              "pinned": true, "ignored": false, "added": true,
//              "audio_state": "playing", "reconnecting": false}],
//    "selected": [11], "master_volume": 0.5, "master_mute": false,
//    "show_saved_apps": true, "connection_issue": "..."}
//
// Every field but "pid" may be left out (defaults: gain 1, flags false,
// "inactive", no connection issue). The state keeps its preferences in a
// private folder.

#include <QByteArray>
#include <QString>

#include <expected>
#include <memory>

namespace kestrella_ui {
class KestrellaState;
}

namespace kestrella_ui::testing {

class FixtureState {
 public:
  // The state, or what is wrong with the text.
  static std::expected<std::unique_ptr<FixtureState>, QString> fromJson(const QByteArray& json);
  ~FixtureState();
  KestrellaState& state();

 private:
  FixtureState();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kestrella_ui::testing
