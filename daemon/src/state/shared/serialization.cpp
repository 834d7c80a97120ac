#include "kestrella_daemon/state/shared/serialization.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrella_core/app_settings.hpp"
#include "kestrella_core/json.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::shared {

namespace json = kestrella_core::json;

namespace {

auto serialization_log() { return kestrella_logging::logger("kestrella_daemon::state::shared::serialization"); }

// The file's forms of the records; the in-memory types stay free of the
// file's rules (pushes write some of them differently).
struct StoredMetadata {
  static constexpr std::string_view json_name = "AppMetadata";
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;
  std::optional<bool> is_system_process;
  std::optional<std::int64_t> last_seen;
  bool pending_refresh = false;

  template <class S, class F>
  static void describe(S& s, F& f) {
    f("app_name", s.app_name, json::skip_if_none);
    f("bundle_id", s.bundle_id, json::skip_if_none);
    f("bundle_path", s.bundle_path, json::skip_if_none);
    f("is_system_process", s.is_system_process, json::skip_if_none);
    f("last_seen", s.last_seen, json::skip_if_none);
    f("pending_refresh", s.pending_refresh, json::skip_if_false);
  }

  static StoredMetadata from(const AppMetadata& m) {
    return {m.app_name, m.bundle_id, m.bundle_path, m.is_system_process, m.last_seen, m.pending_refresh};
  }
  AppMetadata to_metadata() && {
    return {std::move(app_name), std::move(bundle_id), std::move(bundle_path), is_system_process,
            last_seen,           pending_refresh};
  }
};

struct StoredKnownDevice {
  static constexpr std::string_view json_name = "KnownDevice";
  std::string device_uid;
  std::string device_name;
  bool is_bluetooth = false;
  std::int64_t first_seen = 0;
  std::optional<std::int64_t> last_used;
  std::optional<std::uint32_t> priority;
  bool excluded = false;
  std::optional<float> last_known_volume;

  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.device_uid);
    f("device_name", s.device_name);
    f("is_bluetooth", s.is_bluetooth);
    f("first_seen", s.first_seen);
    f("last_used", s.last_used, json::skip_if_none);
    f("priority", s.priority, json::skip_if_none);
    f("excluded", s.excluded, json::defaulted);
    f("last_known_volume", s.last_known_volume, json::skip_if_none);
  }

  static StoredKnownDevice from(const KnownDevice& d) {
    return {d.device_uid, d.device_name, d.is_bluetooth, d.first_seen,
            d.last_used,  d.priority,    d.excluded,     d.last_known_volume};
  }
  KnownDevice to_device() && {
    return {std::move(device_uid), std::move(device_name), is_bluetooth, first_seen, last_used, priority, excluded,
            last_known_volume};
  }
};

struct StoredStrategy {
  DeviceSwitchingStrategy value = DeviceSwitchingStrategy::FollowSystem;

  static constexpr std::array<std::string_view, 3> words{"follow_system", "auto", "manual"};

  static json::Result<StoredStrategy> from_value(const json::Value& value) {
    auto index = json::read_word(value, words);
    if (!index) return std::unexpected(std::move(index.error()));
    return StoredStrategy{static_cast<DeviceSwitchingStrategy>(*index)};
  }
  json::Value to_value() const { return json::Value(std::string(words[static_cast<std::size_t>(value)])); }
};
static_assert(static_cast<std::size_t>(DeviceSwitchingStrategy::FollowSystem) == 0 &&
              static_cast<std::size_t>(DeviceSwitchingStrategy::Auto) == 1 &&
              static_cast<std::size_t>(DeviceSwitchingStrategy::Manual) == 2);

struct SharedStateSnapshot {
  static constexpr std::string_view json_name = "SharedStateSnapshot";
  std::map<std::uint32_t, kestrella_core::AppSettings> settings;
  std::map<std::uint32_t, StoredMetadata> metadata;
  std::optional<std::string> output_device;
  std::optional<std::string> previous_output_device;
  bool enabled = true;
  bool auto_manage_output_device = true;
  std::map<std::string, StoredKnownDevice> known_devices;
  StoredStrategy device_switching_strategy;
  std::uint64_t bluetooth_grace_period_secs = 2;
  bool allow_virtual_devices = false;
  bool fresh_install_complete = false;
  bool native_sample_rate = false;
  std::uint32_t sample_rate = 48000;

  template <class S, class F>
  static void describe(S& s, F& f) {
    f("settings", s.settings);
    f("metadata", s.metadata, json::defaulted);
    f("output_device", s.output_device, json::skip_if_none);
    f("previous_output_device", s.previous_output_device, json::skip_if_none);
    f("enabled", s.enabled, json::defaulted);
    f("auto_manage_output_device", s.auto_manage_output_device, json::defaulted);
    f("known_devices", s.known_devices, json::defaulted);
    f("device_switching_strategy", s.device_switching_strategy, json::defaulted);
    f("bluetooth_grace_period_secs", s.bluetooth_grace_period_secs, json::defaulted);
    f("allow_virtual_devices", s.allow_virtual_devices, json::defaulted);
    f("fresh_install_complete", s.fresh_install_complete, json::defaulted);
    f("native_sample_rate", s.native_sample_rate, json::defaulted);
    f("sample_rate", s.sample_rate, json::defaulted);
  }
};

}  // namespace

namespace serialization {

std::string write_snapshot_json(const AppRegistry& apps, const DeviceConfig& config) {
  SharedStateSnapshot snapshot;

  // Which applications the file keeps. Of several processes of one bundle
  // only the most recently seen is kept; on a tie the first one met stays.
  std::vector<std::uint32_t> kept;
  struct BundleWinner {
    std::uint32_t pid;
    std::int64_t age;
  };
  std::unordered_map<std::string, BundleWinner> winners;
  std::vector<std::string> bundle_order;
  for (const auto& [pid, settings] : apps.settings) {
    if (!settings.added && !settings.pinned && !settings.ignored) continue;
    auto meta = apps.metadata.find(pid);
    if (meta == apps.metadata.end()) continue;
    // An entry kept from a damaged file whose name was lost waits for its
    // process to be named again; until then it is kept as it is.
    if (!meta->second.app_name && !meta->second.pending_refresh) {
      serialization_log()->warn("Skipping serialization of entry PID {} (no app_name for display)", pid);
      continue;
    }
    if (!meta->second.bundle_id) {
      kept.push_back(pid);
      continue;
    }
    const std::int64_t age = meta->second.last_seen.value_or(0);
    auto [slot, inserted] = winners.try_emplace(*meta->second.bundle_id, BundleWinner{pid, age});
    if (inserted) {
      bundle_order.push_back(*meta->second.bundle_id);
    } else if (age > slot->second.age) {
      slot->second = BundleWinner{pid, age};
    }
  }
  for (const auto& bundle : bundle_order) kept.push_back(winners.at(bundle).pid);
  for (const auto pid : kept) {
    snapshot.settings.emplace(pid, apps.settings.at(pid));
    snapshot.metadata.emplace(pid, StoredMetadata::from(apps.metadata.at(pid)));
  }

  if (!config.output_device_is_stand_in) snapshot.output_device = config.output_device;
  snapshot.previous_output_device = config.previous_output_device;
  snapshot.enabled = config.enabled;
  snapshot.auto_manage_output_device = config.auto_manage_output_device;
  for (const auto& [uid, device] : config.known_devices) {
    snapshot.known_devices.emplace(uid, StoredKnownDevice::from(device));
  }
  snapshot.device_switching_strategy.value = config.device_switching_strategy;
  snapshot.bluetooth_grace_period_secs = config.bluetooth_grace_period_secs;
  snapshot.allow_virtual_devices = config.allow_virtual_devices;
  snapshot.fresh_install_complete = config.fresh_install_complete;
  snapshot.native_sample_rate = config.native_sample_rate;
  snapshot.sample_rate = config.sample_rate;
  return json::write_pretty(json::write_record(snapshot));
}

asio::awaitable<std::expected<std::string, Error>> to_snapshot_json(SharedState state) {
  auto apps = co_await state.apps->lock();
  auto config = co_await state.device_config->lock();
  try {
    co_return write_snapshot_json(*apps, *config);
  } catch (const std::exception& error) {
    co_return std::unexpected(Error::msg(error.what()));
  }
}

}  // namespace serialization

namespace {

// The state of a decoded snapshot: broken entries removed, every other value
// taken as it is. With `keep_unnamed` (a damaged file, whose names may be
// what was lost), an application whose settings are whole is kept without
// its name, marked to have it looked up again when its process is met.
SharedState build_state(SharedStateSnapshot& snapshot, bool keep_unnamed = false) {
  if (keep_unnamed) {
    std::size_t unnamed = 0;
    for (const auto& [pid, settings] : snapshot.settings) {
      if (!settings.added && !settings.pinned && !settings.ignored) continue;
      auto& meta = snapshot.metadata[pid];
      if (meta.app_name) continue;
      meta.pending_refresh = true;
      ++unnamed;
    }
    if (unnamed != 0) {
      serialization_log()->info(
          "Kept {} applications' settings whose names were lost; each is named again once its process is met", unnamed);
    }
  }
  // An added entry that cannot be shown by name would stay in the user's
  // list as a bare process number forever; drop it, unless it waits for
  // its name.
  std::vector<std::uint32_t> broken;
  for (const auto& [pid, settings] : snapshot.settings) {
    if (!settings.added) continue;
    auto meta = snapshot.metadata.find(pid);
    if (meta == snapshot.metadata.end() || (!meta->second.app_name && !meta->second.pending_refresh)) {
      broken.push_back(pid);
    }
  }
  if (!broken.empty()) {
    serialization_log()->info("Cleaning up {} broken 'Process N' entries from persisted state", broken.size());
    for (const auto pid : broken) {
      snapshot.settings.erase(pid);
      snapshot.metadata.erase(pid);
    }
  }

  SharedState state = SharedState::create();
  {
    // Nobody else holds this new state yet, so both locks are free.
    auto apps = state.apps->try_lock();
    for (auto& [pid, settings] : snapshot.settings) (*apps)->settings.emplace(pid, settings);
    for (auto& [pid, meta] : snapshot.metadata) (*apps)->metadata.emplace(pid, std::move(meta).to_metadata());
  }
  {
    auto config = state.device_config->try_lock();
    DeviceConfig& c = **config;
    c.output_device = std::move(snapshot.output_device);
    c.previous_output_device = std::move(snapshot.previous_output_device);
    for (auto& [uid, device] : snapshot.known_devices) c.known_devices.emplace(uid, std::move(device).to_device());
    c.bluetooth_grace_period_secs = snapshot.bluetooth_grace_period_secs;
    // A rate the output cannot run at (a 0 would silence it for good) falls
    // back to the default instead of rejecting every other setting.
    if (std::ranges::find(SUPPORTED_SAMPLE_RATES, snapshot.sample_rate) == SUPPORTED_SAMPLE_RATES.end()) {
      serialization_log()->warn("Unsupported sample rate {} Hz in state file, using {} Hz", snapshot.sample_rate,
                                DEFAULT_SAMPLE_RATE);
      c.sample_rate = DEFAULT_SAMPLE_RATE;
    } else {
      c.sample_rate = snapshot.sample_rate;
    }
    c.enabled = snapshot.enabled;
    c.auto_manage_output_device = snapshot.auto_manage_output_device;
    c.allow_virtual_devices = snapshot.allow_virtual_devices;
    c.fresh_install_complete = snapshot.fresh_install_complete;
    c.native_sample_rate = snapshot.native_sample_rate;
    c.device_switching_strategy = snapshot.device_switching_strategy.value;
  }
  return state;
}

// Whether a record whose required member is missing or unreadable is still
// worth keeping with that member's default. An application's gain or mute
// alone does not make its entry useless (its flags and name still matter);
// a remembered device without its name or first sighting is.
template <class T>
inline constexpr bool keeps_without_required = false;
template <>
inline constexpr bool keeps_without_required<kestrella_core::AppSettings> = true;
template <>
inline constexpr bool keeps_without_required<SharedStateSnapshot> = true;

template <class T>
struct is_pid_map : std::false_type {};
template <class T>
struct is_pid_map<std::map<std::uint32_t, T>> : std::true_type {};
template <class T>
struct is_uid_map : std::false_type {};
template <class T>
struct is_uid_map<std::map<std::string, T>> : std::true_type {};

// Reads what it can of a value: a record member that does not decode keeps
// its default, a map entry that does not decode is left out, and each loss
// is noted by where it was ("settings.501.gain: invalid type ...").
class TolerantReader {
 public:
  std::vector<std::string> dropped;

  template <class T>
  bool read(const json::Value& value, T& out, const std::string& where) {
    if constexpr (is_pid_map<T>::value || is_uid_map<T>::value) {
      if (!value.is_object()) return drop(where, "not an object");
      for (const auto& [key, element] : value.template get_ref<const json::Value::object_t&>()) {
        const std::string at = where + "." + key;
        typename T::key_type map_key{};
        if constexpr (is_pid_map<T>::value) {
          auto parsed = json::read_u32_key(key);
          if (!parsed) {
            drop(at, parsed.error().to_string());
            continue;
          }
          map_key = *parsed;
        } else {
          map_key = key;
        }
        typename T::mapped_type entry{};
        if (read(element, entry, at)) out.insert_or_assign(map_key, std::move(entry));
      }
      return true;
    } else if constexpr (json::Describable<T>) {
      // A record that decodes as a whole is taken as it is (this also
      // covers a record written as an array of its values).
      if (auto whole = json::decode<T>(value)) {
        out = std::move(*whole);
        return true;
      }
      if (!value.is_object()) return drop(where, "not an object");
      T record{};
      bool complete = true;
      auto field = [&](std::string_view key, auto& member, const auto&... opts) {
        using Member = std::remove_reference_t<decltype(member)>;
        constexpr bool defaulted = (false || ... || json::detail::reads_defaulted_v<std::decay_t<decltype(opts)>>);
        constexpr bool required = !defaulted && !json::detail::is_optional<Member>::value;
        const std::string at = where + "." + std::string(key);
        auto found = value.find(std::string(key));
        if (found == value.end()) {
          if (required) {
            complete = false;
            drop(at, "missing");
          }
          return;
        }
        bool ok = false;
        if constexpr ((false || ... || json::detail::is_read_with<std::decay_t<decltype(opts)>>::value)) {
          auto apply = [&](const auto& opt) {
            if constexpr (json::detail::is_read_with<std::decay_t<decltype(opt)>>::value) {
              auto r = opt.fn(*found);
              if (r) {
                member = std::move(*r);
                ok = true;
              } else {
                drop(at, r.error().to_string());
              }
            }
          };
          (apply(opts), ...);
        } else {
          Member decoded{};
          ok = read(*found, decoded, at);
          if (ok) member = std::move(decoded);
        }
        if (!ok && required) complete = false;
      };
      T::describe(record, field);
      if (!complete && !keeps_without_required<T>) return drop(where, "entry left out");
      out = std::move(record);
      return true;
    } else {
      auto r = json::decode<T>(value);
      if (!r) return drop(where, r.error().to_string());
      out = std::move(*r);
      return true;
    }
  }

 private:
  bool drop(const std::string& where, std::string why) {
    dropped.push_back(where + ": " + std::move(why));
    return false;
  }
};

}  // namespace

std::expected<SharedState, std::string> SharedState::from_snapshot_json(std::string_view text) {
  auto decoded = json::read_record_text<SharedStateSnapshot>(text);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return build_state(*decoded);
}

namespace serialization {

std::expected<RepairedState, std::string> decode_damaged_snapshot(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  json::Value root = std::move(*parsed);
  if (root.is_array()) {
    // The array form: the members in the writer's order.
    static constexpr std::array<std::string_view, 13> names{"settings",
                                                            "metadata",
                                                            "output_device",
                                                            "previous_output_device",
                                                            "enabled",
                                                            "auto_manage_output_device",
                                                            "known_devices",
                                                            "device_switching_strategy",
                                                            "bluetooth_grace_period_secs",
                                                            "allow_virtual_devices",
                                                            "fresh_install_complete",
                                                            "native_sample_rate",
                                                            "sample_rate"};
    json::Value object = json::Value::object();
    for (std::size_t i = 0; i < root.size() && i < names.size(); ++i) object[std::string(names[i])] = root[i];
    root = std::move(object);
  }
  if (!root.is_object()) return std::unexpected(std::string("the file does not hold a JSON object"));

  SharedStateSnapshot snapshot;
  TolerantReader reader;
  reader.read(root, snapshot, "state");
  // What was kept: every application's settings, every remembered device
  // and every configuration value the file gave.
  std::uint32_t restored = 0;
  for (const auto& [key, value] : root.items()) {
    (void)value;
    if (key == "settings" || key == "metadata" || key == "known_devices") continue;
    const std::string prefix = "state." + key + ":";
    const bool lost = std::ranges::any_of(reader.dropped, [&](const std::string& d) { return d.starts_with(prefix); });
    static constexpr std::array<std::string_view, 10> scalars{"output_device",
                                                              "previous_output_device",
                                                              "enabled",
                                                              "auto_manage_output_device",
                                                              "device_switching_strategy",
                                                              "bluetooth_grace_period_secs",
                                                              "allow_virtual_devices",
                                                              "fresh_install_complete",
                                                              "native_sample_rate",
                                                              "sample_rate"};
    if (!lost && std::ranges::find(scalars, key) != scalars.end()) ++restored;
  }
  RepairedState repaired{build_state(snapshot, true), std::move(reader.dropped), restored};
  repaired.restored += static_cast<std::uint32_t>((*repaired.state.apps->try_lock())->settings.size() +
                                                  (*repaired.state.device_config->try_lock())->known_devices.size());
  return repaired;
}

std::optional<RepairedState> salvage_cut_snapshot(std::string_view text) {
  // Walks the text as JSON's brackets and strings nest it and remembers the
  // last place where everything before it is complete down to the level of
  // a map's entries: after an opening bracket, before a comma, after a
  // closing bracket. Deeper places would keep half an entry.
  constexpr std::size_t kDeepest = 2;
  std::string open;
  std::optional<std::size_t> cut;
  std::string open_at_cut;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
      if (open.size() <= kDeepest) {
        cut = i + 1;
        open_at_cut = open;
      }
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) break;  // not JSON from here on
      open.pop_back();
      if (open.empty()) break;  // the text was complete: nothing was cut
      if (open.size() <= kDeepest) {
        cut = i + 1;
        open_at_cut = open;
      }
    } else if (c == ',' && !open.empty() && open.size() <= kDeepest) {
      cut = i;
      open_at_cut = open;
    }
  }
  if (!cut || open.empty()) return std::nullopt;
  std::string closed(text.substr(0, *cut));
  for (auto it = open_at_cut.rbegin(); it != open_at_cut.rend(); ++it) closed.push_back(*it == '{' ? '}' : ']');
  auto repaired = decode_damaged_snapshot(closed);
  if (!repaired || repaired->restored == 0) return std::nullopt;
  return std::move(*repaired);
}

}  // namespace serialization

}  // namespace kestrella_daemon::state::shared
