/*
 * Answers the requests of clients. handle_client_request looks at which kind a request holds,
 * finds that kind's row in the COMMANDS table by type and awaits the row's handler, directly or,
 * for rows that call the audio server, through on_audio_server with a limited wait. The handlers
 * defined here read and change the process registry in the shared state; those that change it also
 * announce the change and ask for a save. A failure travels back as an unexpected CommandError.
 * Compile-time checks keep the table in step with the request variant.
 */
#include "kestrella_daemon/network/client_handler.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrella_core/json/append.hpp"

#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/audio_server_calls.hpp"
#include "kestrella_daemon/network/audio_handlers.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/network/maintenance_handlers.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::client_handler {

namespace {

namespace shared = state::shared;
using kestrella_core::AppSettings;
using notifications::ClientNotification;

auto client_handler_log() { return kestrella_logging::logger("kestrella_daemon::network::client_handler"); }

// The settings a process gets when the dispatcher creates its entry.
constexpr AppSettings DEFAULT_SETTINGS{};

json::Generic generic_of(const json::Value& value) { return json::to_generic(value); }

json::Generic settings_value(const AppSettings& settings) { return generic_of(settings.to_value()); }

// One process in "get" and "list" replies.
json::Generic app_info_value(const AppSettings& settings, const std::optional<shared::AppMetadata>& metadata,
                             shared::AudioState audio_state) {
  // Keys are added as they apply: a process without metadata gets no "metadata" key at all, rather
  // than a null one. append_app_info writes the same shape as text, so a key added here has to be
  // added there too.
  json::Generic info = json::Generic::object();
  info["settings"] = settings_value(settings);
  if (metadata) info["metadata"] = generic_of(json::to_value(*metadata));
  info["audio_state"] = std::string(json::enum_wire(audio_state));
  return info;
}

ClientReply reply(json::Generic data) { return ClientReply{std::move(data)}; }

}  // namespace

// Applies the request to the pid and to the other pids that share its bundle id, then announces
// each of them, asks for a save and answers with the settings of the requested pid alone.
asio::awaitable<HandlerResult> handle_set(const Request::Set& set, const ServerContext& context) {
  const auto& state = context.state;
  std::optional<float> gain = set.gain;
  if (gain) {
    // Checked before anything is changed, so a refused request leaves no trace. It also has to
    // come before the clamp: std::clamp would hand NaN through unchanged and would quietly turn an
    // infinity into one of the bounds.
    if (!std::isfinite(*gain)) {
      co_return std::unexpected(
          CommandError{fmt::format("Invalid gain value: {} (must be finite)", json::format_f32(*gain))});
    }
    // A finite gain outside the range is not an error; it is stored at the nearer bound, and the
    // reply shows that value instead of the one asked for.
    gain = std::clamp(*gain, kestrella_core::GAIN_MIN, kestrella_core::GAIN_MAX);
  }
  const std::uint32_t pid = set.pid;
  co_await shared::update_settings(state, pid, DEFAULT_SETTINGS, gain, set.mute, set.pinned, set.ignored);

  // Only the requested pid is marked here; the pids of the same bundle that get the settings
  // further down are not. Outcomes other than these two need no log line.
  switch (co_await shared::try_mark_added(state, pid)) {
    case shared::MarkAddedOutcome::Marked:
      client_handler_log()->debug("Marked PID {} as added (user interaction)", pid);
      break;
    case shared::MarkAddedOutcome::Deferred:
      client_handler_log()->debug("Deferred auto-add for PID {} (user set settings before metadata ready)", pid);
      break;
    default:
      break;
  }

  // The requested pid is in the list from the start, so a size of two or more below means that at
  // least one other pid was changed.
  std::vector<std::uint32_t> affected{pid};
  const auto metadata = co_await shared::get_metadata(state, pid);
  if (metadata && metadata->bundle_id) {
    const std::string& bundle_id = *metadata->bundle_id;
    // The matching pids are copied out first, so that the registry lock is held for the scan alone
    // and is released before the awaited updates that follow.
    std::vector<std::uint32_t> same_bundle;
    {
      auto apps = co_await state.apps->lock();
      for (const auto& [other, other_metadata] : apps->metadata) {
        if (other_metadata.bundle_id == bundle_id) same_bundle.push_back(other);
      }
    }
    for (auto other : same_bundle) {
      // The scan finds the requested pid as well, since its own metadata carries the bundle id.
      // Without this skip it would be updated a second time and announced twice.
      if (other == pid) continue;
      co_await shared::update_settings(state, other, DEFAULT_SETTINGS, gain, set.mute, set.pinned, set.ignored);
      affected.push_back(other);
    }
    if (affected.size() >= 2) {
      client_handler_log()->debug("Propagated settings to {} PIDs with bundle_id {}", affected.size(), bundle_id);
    }
  }

  for (auto target : affected) {
    // Read back for each target instead of built from the request: a request may carry no gain,
    // for example, while the notification sends complete settings. The default covers an entry
    // that has gone between two awaits.
    const AppSettings settings = (co_await shared::get_settings(state, target)).value_or(DEFAULT_SETTINGS);
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsUpdated{target, settings});
    (void)notifications::notify_driver(context.notify.driver_tx,
                                       notifications::driver_settings_updated(target, settings));
  }

  const AppSettings final_settings = (co_await shared::get_settings(state, pid)).value_or(DEFAULT_SETTINGS);
  co_await request_save(context);
  // The reply is flat: "pid" is put beside the settings' own keys, unlike the "get" reply, which
  // nests them under "info".
  json::Generic data = settings_value(final_settings);
  data["pid"] = pid;
  co_return reply(std::move(data));
}

asio::awaitable<HandlerResult> handle_get(const Request::Get& get, const ServerContext& context) {
  const auto& state = context.state;
  json::Generic data = json::Generic::object();
  data["pid"] = get.pid;
  const auto settings = co_await shared::get_settings(state, get.pid);
  // A pid without a settings entry is not an error: the reply still names the pid, and its "info"
  // is null.
  if (!settings) {
    data["info"] = nullptr;
    co_return reply(std::move(data));
  }
  const auto metadata = co_await shared::get_metadata(state, get.pid);
  const auto audio_state = co_await shared::audio_state(state, get.pid);
  data["info"] = app_info_value(*settings, metadata, audio_state);
  co_return reply(std::move(data));
}

namespace {

// Of the remembered entries of one bundle only one is listed: a process
// that plays before one that does not (a second process of the application
// that fell silent, seen later, must not hide the one that is heard), then
// the most recently seen; on a tie the first met wins. The indices of the
// entries listed.
std::vector<std::size_t> listed_entries(const std::vector<shared::AppSnapshotEntry>& entries) {
  // The keys are views into the bundle ids held by entries, which spares a copy of each. They stay
  // valid because entries is not changed while the map lives.
  std::map<std::string_view, std::size_t> newest_by_bundle;
  // Reads metadata without a check, so it may be called only for entries that passed deduplicated.
  // An entry without a time counts as 0.
  auto last_seen = [](const shared::AppSnapshotEntry& entry) { return entry.metadata->last_seen.value_or(0); };
  auto plays = [](const shared::AppSnapshotEntry& entry) { return entry.audio_state == shared::AudioState::Playing; };
  auto before = [&](const shared::AppSnapshotEntry& a, const shared::AppSnapshotEntry& b) {
    if (plays(a) != plays(b)) return plays(a);
    return last_seen(a) > last_seen(b);
  };
  // An entry that is not added, or has no bundle id, takes no part in the contest: it neither
  // hides another entry nor is hidden, and is always listed.
  auto deduplicated = [](const shared::AppSnapshotEntry& entry) {
    return entry.settings.added && entry.metadata && entry.metadata->bundle_id;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!deduplicated(entries[i])) continue;
    // For one bundle, take entry 0 playing and seen at 100, entry 1 silent and seen at 200, entry
    // 2 playing and seen at 150. Entry 0 goes in, entry 1 loses because it is silent, and entry 2
    // replaces entry 0 as the later of two that play.
    auto [it, inserted] = newest_by_bundle.try_emplace(*entries[i].metadata->bundle_id, i);
    if (!inserted && before(entries[i], entries[it->second])) it->second = i;
  }
  std::vector<std::size_t> listed;
  listed.reserve(entries.size());
  // A second pass is needed because a winner is known only after all entries were compared.
  // Walking by index keeps the listed entries in their incoming order, on which the callers rely
  // when a pid occurs twice.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (deduplicated(entry) && newest_by_bundle.at(*entry.metadata->bundle_id) != i) continue;
    listed.push_back(i);
  }
  return listed;
}

// One process as app_info_value's generic value comes out: keys ascending,
// the gain widened to 64 bits.
void append_app_info(std::string& out, const shared::AppSnapshotEntry& entry) {
  auto to = std::back_inserter(out);
  // In these format strings a doubled brace stands for one literal brace. The opening brace of the
  // entry is written here and closed by the last call, together with that of "settings".
  fmt::format_to(to, R"({{"audio_state":"{}")", json::enum_wire(entry.audio_state));
  if (entry.metadata) kestrella_client_protocol::append_app_metadata(out, *entry.metadata);
  const auto& s = entry.settings;
  fmt::format_to(to, R"(,"settings":{{"added":{},"gain":)", s.added);
  // Widening shows in the digits: a gain of 0.1f becomes 0.10000000149011612 as a double. Writing
  // the float itself could give a different text from the generic value's.
  json::append_f64(out, static_cast<double>(s.gain));
  fmt::format_to(to, R"(,"ignored":{},"mute":{},"pinned":{}}}}})", s.ignored, s.mute, s.pinned);
}

// Registries larger than this are turned into the reply on the pool for
// blocking jobs.
constexpr std::size_t LARGE_LIST = 1000;

}  // namespace

// Builds the reply's data as a tree, keyed by the pid in decimal. list_reply_line must yield the
// same content for the same entries, since the size of the registry alone decides which of the two
// a client gets.
json::Generic list_data(const std::vector<shared::AppSnapshotEntry>& entries) {
  json::Generic data = json::Generic::object();
  for (const auto i : listed_entries(entries)) {
    const auto& entry = entries[i];
    data[std::to_string(entry.pid)] = app_info_value(entry.settings, entry.metadata, entry.audio_state);
  }
  return data;
}

std::string list_reply_line(const std::vector<shared::AppSnapshotEntry>& entries) {
  // The generic object orders its keys, the pids in decimal, as texts.
  std::vector<std::pair<std::string, std::size_t>> keyed;
  for (const auto i : listed_entries(entries)) keyed.emplace_back(std::to_string(entries[i].pid), i);
  // Keys compare as text, so "10" comes before "9". Equal keys are ordered by their index, which
  // puts the last entry of a pid at the end of its run.
  std::sort(keyed.begin(), keyed.end());
  // A pid listed twice keeps its last entry, as in the object.
  const auto kept =
      std::unique(keyed.rbegin(), keyed.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  // Going backwards, unique keeps the last of each run and gathers the kept pairs at the back;
  // what is left in front is dropped here. From ("10",2), ("9",0), ("9",3) the pairs ("10",2) and
  // ("9",3) remain, still in ascending order.
  keyed.erase(keyed.begin(), kept.base());
  std::string out;
  // An estimate that saves reallocations, not a limit: the string still grows when entries turn
  // out longer.
  out.reserve(32 + keyed.size() * 240);
  out += R"({"status":"ok","data":{)";
  bool first = true;
  for (const auto& [key, i] : keyed) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    append_app_info(out, entries[i]);
  }
  out += "}}";
  return out;
}

asio::awaitable<HandlerResult> handle_list(const Request::List&, const ServerContext& context) {
  auto entries = co_await shared::all_settings(context.state);
  // A registry of exactly LARGE_LIST entries still takes this short path, on the current thread.
  if (entries.size() <= LARGE_LIST) co_return reply(list_data(entries));
  // A flood of pids makes this reply large: written on the pool for blocking
  // jobs (the runtime's threads serve every connection) and straight into
  // text, without the tree of a generic value first.
  auto write = [entries = std::move(entries)]() mutable {
    std::string line = list_reply_line(entries);
    // Destroys the entries on the pool's thread too, so that freeing a large list does not hold up
    // a runtime thread. The line has to be finished first, as it is built from them.
    entries = {};
    return line;
  };
  auto line = co_await kestrella_async::spawn_blocking(std::move(write));
  if (!line) co_return std::unexpected(CommandError{line.error().message});
  // The line is the complete reply, status included, so the generic data beside it stays empty.
  co_return ClientReply{json::Generic::object(), std::move(*line)};
}

asio::awaitable<HandlerResult> handle_remove(const Request::Remove& remove, const ServerContext& context) {
  const bool removed = (co_await shared::remove_app(context.state, remove.pid)).has_value();
  // Removing an unknown pid is not an error: the reply says "removed": false, and neither the
  // driver nor the clients are told. The save is requested in both cases.
  if (removed) {
    (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_settings_removed(remove.pid));
    notifications::notify_clients(context.notify.client_tx, ClientNotification::SettingsRemoved{remove.pid});
  }
  co_await request_save(context);
  json::Generic data = json::Generic::object();
  data["pid"] = remove.pid;
  data["removed"] = removed;
  co_return reply(std::move(data));
}

asio::awaitable<HandlerResult> handle_reset_kestrellas(const Request::ResetKestrellas&, const ServerContext& context) {
  {
    auto apps = co_await context.state.apps->lock();
    // Only gain and mute go back; added, pinned and ignored keep their values. The lock ends with
    // this block, before the notifications and the awaited save request.
    for (auto& [pid, settings] : apps->settings) {
      settings.gain = 1.0f;
      settings.mute = false;
    }
  }
  (void)notifications::notify_driver(context.notify.driver_tx, notifications::driver_all_settings_reset());
  notifications::notify_clients(context.notify.client_tx, ClientNotification::AllSettingsReset{});
  co_await request_save(context);
  co_return success_reply(true);
}

asio::awaitable<HandlerResult> handle_clear_app_history(const Request::ClearAppHistory&, const ServerContext& context) {
  auto changing = change_and_announce(
      context, *context.state.apps,
      [](shared::AppRegistry& apps) {
        // The entries stay in the registry with their gain and mute; only the flag is cleared.
        // listed_entries then no longer folds them by bundle, because it does so for added entries
        // alone.
        for (auto& [pid, settings] : apps.settings) settings.added = false;
      },
      ClientNotification::AllSettingsReset{});
  co_await std::move(changing);
  co_return success_reply(true);
}

asio::awaitable<HandlerResult> handle_ping(const Request::Ping&, const ServerContext&) {
  json::Generic data = json::Generic::object();
  data["pong"] = true;
  co_return reply(std::move(data));
}

asio::awaitable<HandlerResult> handle_version(const Request::Version&, const ServerContext&) {
  json::Generic data = json::Generic::object();
  data["version"] = DAEMON_VERSION;
  co_return reply(std::move(data));
}

ClientReply success_reply(bool value) {
  json::Generic data = json::Generic::object();
  data["success"] = value;
  return ClientReply{std::move(data)};
}

// A context without a caller belongs to a request that is handled without a limited wait, so
// nobody can have given up on it.
bool caller_gave_up(const ServerContext& context) { return context.caller && context.caller->gave_up(); }

// Without a caller the change always stands. With one, commit decides, through the object that the
// waiting side shares.
bool may_stand(const ServerContext& context) { return !context.caller || context.caller->commit(); }

// put_back changes only the wording of the log. The client gets the same error that
// on_audio_server returns when the wait runs out.
HandlerResult not_applied(const std::string& change, bool put_back) {
  client_handler_log()->warn("{} {}: its client was told the audio system is not responding", change,
                             put_back ? "put back" : "not applied");
  return std::unexpected(CommandError{audio_server::NOT_RESPONDING});
}

// Only hands a request to the save channel, so a reply may go out before anything is written. The
// outcome of the send is dropped: a failed one does not fail the client's request.
asio::awaitable<void> request_save(const ServerContext& context) {
  (void)co_await context.notify.save_tx.send(state::debounce::SaveRequest{});
}

namespace {

// The table of client commands: one row per request kind, its command word
// and its handler.
template <class Kind>
struct Command {
  using Handled = Kind;
  // Used for logging and for the compile-time check against json_tag; the row itself is found by
  // its Kind, not by this word.
  std::string_view word;
  asio::awaitable<HandlerResult> (*handle)(const Kind&, const ServerContext&);
  // The request calls into the audio server: it runs where those calls run
  // and is answered with an error when the server does not answer in time.
  bool audio_server = false;
};

// Gives the third field of a row a readable name. Rows that leave it out fall back to false and
// are awaited directly.
constexpr bool AUDIO_SERVER = true;

// The order of the rows does not matter, but each Kind may occur only once: std::get by type does
// not compile otherwise. The handler's pointer type also ties it to the kind of its row.
constexpr std::tuple COMMANDS{
    Command<Request::List>{"list", &handle_list},
    Command<Request::Get>{"get", &handle_get},
    Command<Request::Set>{"set", &handle_set},
    Command<Request::Remove>{"remove", &handle_remove},
    Command<Request::Save>{"save", &maintenance_handlers::save},
    Command<Request::Reload>{"reload", &maintenance_handlers::reload},
    Command<Request::Reset>{"reset", &maintenance_handlers::reset},
    Command<Request::Ping>{"ping", &handle_ping},
    Command<Request::Version>{"version", &handle_version},
    Command<Request::ListDevices>{"listdevices", &device_handlers::list_devices, AUDIO_SERVER},
    Command<Request::SetOutputDevice>{"setoutputdevice", &device_handlers::set_output_device, AUDIO_SERVER},
    Command<Request::GetOutputDevice>{"getoutputdevice", &device_handlers::get_output_device},
    Command<Request::GetAutoManageOutputDevice>{"getautomanageoutputdevice", &device_handlers::get_auto_manage},
    Command<Request::SetAutoManageOutputDevice>{"setautomanageoutputdevice", &device_handlers::set_auto_manage},
    Command<Request::SetKestrellaAsSystemDefault>{"setkestrellaassystemdefault",
                                                  &device_handlers::set_kestrella_as_default, AUDIO_SERVER},
    Command<Request::DisableKestrella>{"disablekestrella", &device_handlers::disable_kestrella, AUDIO_SERVER},
    Command<Request::IsKestrellaSystemDefault>{"iskestrellasystemdefault", &device_handlers::is_kestrella_default,
                                               AUDIO_SERVER},
    Command<Request::Diagnostics>{"diagnostics", &maintenance_handlers::diagnostics_dump},
    Command<Request::GetMasterVolume>{"getmastervolume", &audio_handlers::get_master_volume, AUDIO_SERVER},
    Command<Request::SetMasterVolume>{"setmastervolume", &audio_handlers::set_master_volume, AUDIO_SERVER},
    Command<Request::SetMasterMute>{"setmastermute", &audio_handlers::set_master_mute, AUDIO_SERVER},
    Command<Request::GetKnownDevices>{"getknowndevices", &device_handlers::get_known_devices},
    Command<Request::UpdateKnownDevice>{"updateknowndevice", &device_handlers::update_known_device, AUDIO_SERVER},
    Command<Request::RemoveKnownDevice>{"removeknowndevice", &device_handlers::remove_known_device},
    Command<Request::GetDeviceSwitchingStrategy>{"getdeviceswitchingstrategy",
                                                 &device_handlers::get_switching_strategy},
    Command<Request::SetDeviceSwitchingStrategy>{"setdeviceswitchingstrategy",
                                                 &device_handlers::set_switching_strategy},
    Command<Request::GetBluetoothGracePeriod>{"getbluetoothgraceperiod", &device_handlers::get_grace_period},
    Command<Request::SetBluetoothGracePeriod>{"setbluetoothgraceperiod", &device_handlers::set_grace_period},
    Command<Request::GetAllowVirtualDevices>{"getallowvirtualdevices", &audio_handlers::get_allow_virtual},
    Command<Request::SetAllowVirtualDevices>{"setallowvirtualdevices", &audio_handlers::set_allow_virtual},
    Command<Request::GetNativeSampleRate>{"getnativesamplerate", &audio_handlers::get_native_sample_rate},
    Command<Request::SetNativeSampleRate>{"setnativesamplerate", &audio_handlers::set_native_sample_rate, AUDIO_SERVER},
    Command<Request::GetSampleRate>{"getsamplerate", &audio_handlers::get_sample_rate},
    Command<Request::SetSampleRate>{"setsamplerate", &audio_handlers::set_sample_rate, AUDIO_SERVER},
    Command<Request::ResetKestrellas>{"resetkestrellas", &handle_reset_kestrellas},
    Command<Request::ClearAppHistory>{"clearapphistory", &handle_clear_app_history},
    Command<Request::ResetDeviceSettings>{"resetdevicesettings", &device_handlers::reset_device_settings},
    Command<Request::ClearKnownDevices>{"clearknowndevices", &device_handlers::clear_known_devices},
    Command<Request::InjectSleep>{"inject_sleep", &maintenance_handlers::inject_sleep},
    Command<Request::InjectWake>{"inject_wake", &maintenance_handlers::inject_wake},
};

// Every request kind has exactly one row: as many rows as kinds, and each
// kind among the rows.
template <class Kind, class... Kinds>
constexpr bool one_of = (std::is_same_v<Kind, Kinds> || ...);
template <class Rows, class Variant>
struct CoversEveryKind;
template <class... Kinds, class... Alternatives>
struct CoversEveryKind<std::tuple<Command<Kinds>...>, std::variant<Alternatives...>> {
  // Both halves are needed. With kinds A, B, C the rows A, A, B match in number but lack C, while
  // the rows A, A, B, C hold every kind but are one too many.
  static constexpr bool value = sizeof...(Kinds) == sizeof...(Alternatives) && (one_of<Alternatives, Kinds...> && ...);
};
static_assert(CoversEveryKind<std::remove_const_t<decltype(COMMANDS)>, Request::Variant>::value,
              "every request kind needs exactly one row in COMMANDS");

// Each row's word is the one its kind is decoded from.
template <std::size_t... I>
constexpr bool words_match(std::index_sequence<I...>) {
  // Compared while compiling, so a misspelt word stops the build instead of showing up later in a
  // log.
  return ((std::get<I>(COMMANDS).word ==
           std::tuple_element_t<I, std::remove_const_t<decltype(COMMANDS)>>::Handled::json_tag) &&
          ...);
}
static_assert(words_match(std::make_index_sequence<std::tuple_size_v<std::remove_const_t<decltype(COMMANDS)>>>{}),
              "a row's command word differs from its request kind's");

}  // namespace

namespace {

template <class Kind>
using Handler = asio::awaitable<HandlerResult> (*)(const Kind&, const ServerContext&);

// The handler with its own copies of what it reads: it may outlive the
// request's wait.
template <class Kind>
asio::awaitable<HandlerResult> owning(Handler<Kind> handle, Kind kind, ServerContext context) {
  // The handler takes references, and these point at the parameters kept in this coroutine's
  // frame. Awaiting it here, rather than returning its awaitable, keeps that frame alive until the
  // handler is done.
  co_return co_await handle(kind, context);
}

template <class Kind>
asio::awaitable<HandlerResult> on_audio_server(Handler<Kind> handle, std::string_view word, Kind kind,
                                               ServerContext context) {
  const auto link = context.state.audio_server;
  auto caller = std::make_shared<audio_server::CallerWait>();
  // Must be set before owning copies the context. The handler and the wait then share one
  // CallerWait, which is how caller_gave_up and may_stand learn what became of the wait.
  context.caller = caller;
  auto handled =
      co_await audio_server::on_audio_server(*link, audio_server::Wait{audio_server::REQUEST_WAIT},
                                             owning(handle, std::move(kind), context), std::string(word), caller);
  // Empty means that no answer came in time. An error from the handler itself is inside the result
  // and is passed on unchanged below.
  if (!handled) {
    client_handler_log()->warn("Request {} not served: the audio server does not answer", word);
    co_return std::unexpected(CommandError{audio_server::NOT_RESPONDING});
  }
  co_return std::move(*handled);
}

}  // namespace

// The request is taken by value because a handler awaited directly holds a reference to the kind
// inside it; this frame keeps it alive until the await at the end has finished.
asio::awaitable<HandlerResult> handle_client_request(Request request, const ServerContext& context) {
  auto handling = std::visit(
      [&]<class Kind>(const Kind& kind) {
        const auto& row = std::get<Command<Kind>>(COMMANDS);
        // The kind and the context are copied for this path, as the handler may still be running
        // after the client has been answered. Both branches return the same awaitable type, which
        // the visit requires.
        if (row.audio_server) return on_audio_server<Kind>(row.handle, row.word, kind, context);
        return row.handle(kind, context);
      },
      request.value);
  co_return co_await std::move(handling);
}

}  // namespace kestrella_daemon::network::client_handler
