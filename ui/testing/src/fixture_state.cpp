/*
 * Parses every application entry before anything is built, so that a bad one returns an error
 * without a folder or a state being made. The values then go through the state's own setters: the
 * applications first, then the update of the sections, and the selection last. The folder,
 * preferences and state live behind one pointer that the fixture owns.
 */
#include "kestrella_ui/testing/fixture_state.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/selection_manager.hpp"

namespace kestrella_ui::testing {

struct FixtureState::Parts {
  // The order matters: the preferences need the folder's path and the state needs the preferences.
  // Destruction runs in reverse, so the folder is removed last.
  QTemporaryDir dir;
  PreferencesManager preferences{
      dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")),
      std::make_shared<AutostartLoginItem>(dir.filePath(QStringLiteral("autostart/io.kestrella.Kestrella.desktop")),
                                           QStringLiteral("/opt/Kestrella/kestrella"))};
  KestrellaState state{preferences};
};

FixtureState::FixtureState() : parts_(std::make_unique<Parts>()) {}
// Defined here because deleting the parts needs their complete type.
FixtureState::~FixtureState() = default;
KestrellaState& FixtureState::state() { return parts_->state; }

std::expected<std::unique_ptr<FixtureState>, QString> FixtureState::fromJson(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString());
  if (!document.isObject()) return std::unexpected(QStringLiteral("the fixture is not a JSON object"));
  const QJsonObject root = document.object();

  QList<AppEntry> apps;
  for (const QJsonValue& value : root.value(QStringLiteral("apps")).toArray()) {
    const QJsonObject app = value.toObject();
    const double pid = app.value(QStringLiteral("pid")).toDouble(-1);
    // A missing or non-numeric pid reads as -1 and fails the first test; 11.5 casts to 11 and
    // fails the last. The range is tested before the cast, since converting a double that does not
    // fit is undefined.
    if (pid <= 0 || pid > 4294967295.0 || pid != static_cast<double>(static_cast<std::uint32_t>(pid))) {
      return std::unexpected(QStringLiteral("an application without a valid \"pid\""));
    }
    AppSettings settings;
    settings.gain = static_cast<float>(app.value(QStringLiteral("gain")).toDouble(1.0));
    settings.mute = app.value(QStringLiteral("mute")).toBool();
    settings.pinned = app.value(QStringLiteral("pinned")).toBool();
    settings.ignored = app.value(QStringLiteral("ignored")).toBool();
    settings.added = app.value(QStringLiteral("added")).toBool();
    std::optional<AppMetadata> metadata;
    // Without a name the entry has no metadata at all, which is not the same as an empty name.
    if (app.contains(QStringLiteral("name"))) {
      AppMetadata m;
      m.appName = app.value(QStringLiteral("name")).toString().toStdString();
      metadata = m;
    }
    // A value that is not a string also counts as "inactive"; an unknown string is an error.
    const QString audio = app.value(QStringLiteral("audio_state")).toString(QStringLiteral("inactive"));
    AudioState state = AudioState::inactive;
    if (audio == u"playing") {
      state = AudioState::playing;
    } else if (audio == u"idle") {
      state = AudioState::idle;
    } else if (audio != u"inactive") {
      return std::unexpected(QStringLiteral("unknown \"audio_state\": '%1'").arg(audio));
    }
    apps.push_back(
        AppEntry::make(static_cast<std::uint32_t>(pid), AppInfo{settings, metadata, std::nullopt}, {}, state));
    apps.back().reconnecting = app.value(QStringLiteral("reconnecting")).toBool();
  }

  std::unique_ptr<FixtureState> fixture(new FixtureState());
  KestrellaState& state = fixture->state();
  // Set only when given, so that otherwise the state keeps its own default.
  if (root.contains(QStringLiteral("show_saved_apps"))) {
    state.setShowSavedApps(root.value(QStringLiteral("show_saved_apps")).toBool());
  }
  state.setConnectionIssue(root.value(QStringLiteral("connection_issue")).toString());
  state.setMasterVolume(static_cast<float>(root.value(QStringLiteral("master_volume")).toDouble(0.5)));
  state.setMasterMute(root.value(QStringLiteral("master_mute")).toBool());
  state.setApps(apps);
  state.appList().updateSections();
  QSet<std::uint32_t> selected;
  for (const QJsonValue& pid : root.value(QStringLiteral("selected")).toArray()) {
    selected.insert(static_cast<std::uint32_t>(pid.toDouble()));
  }
  state.selectionManager().setSelectedPIDs(selected);
  return fixture;
}

}  // namespace kestrella_ui::testing
