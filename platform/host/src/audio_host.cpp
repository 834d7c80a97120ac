/*
 * Runs the host as a few cooperating threads around one shared state. Requests arrive through the
 * socket server and go to handle(), which reads or changes the device model, opens and closes
 * routes, or runs a power round. Changes in the model and the plug-ins are not acted on where they
 * occur: they are queued, and a dispatcher thread broadcasts them to subscribed clients, moves
 * streams to a new default device and saves settings. An optional recorder thread copies what
 * simulated devices play into WAV files. start() builds these parts in a fixed order, and the
 * destructor stops the threads before it takes down what they use.
 */
#include "platform_host/audio_host.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host_settings.hpp"
#include "platform/mach_time.h"
#include "platform/power.h"
#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/stream_ring.hpp"
#include "platform_audio_util/wav.hpp"
#include "platform_hal/model.hpp"
#include "platform_hal/stream_source.hpp"
#include "platform_ipc/json_line.hpp"
#include "platform_ipc/wire.hpp"
#include "plugins.hpp"

namespace platform::host {

using ipc::Connection;
using ipc::Json;

namespace {

// What one connection owns; released when it closes.
struct ConnectionState {
  // Guards the fields below, which are used by this connection's requests, by its close and by the
  // dispatcher's broadcast filter. Where routes_mutex is needed too, it is taken first, as
  // open_route does; the opposite order could deadlock.
  std::mutex mutex;
  // Covers the whole connection and not one property: after one successful "listen" the client
  // gets the change events of all objects and picks out its own.
  bool subscribed = false;
  std::set<std::uint64_t> routes;
  std::set<io_connect_t> power;
  // Given by "hello" and used for routes whose request names no pid or bundle id of its own.
  // Routes copy the values when they open, so a later "hello" does not alter them.
  pid_t pid = 0;
  std::string bundle_id;
};

// The connection holds its state untyped. The cast is valid because on_open stores a
// ConnectionState in every connection of this server.
ConnectionState& state_of(const std::shared_ptr<Connection>& connection) {
  return *static_cast<ConnectionState*>(connection->state.get());
}

// Makes a success reply out of the given fields. Status is written last, so it replaces a "status"
// already in them.
Json ok(Json extra = Json::object()) {
  extra["status"] = 0;
  return extra;
}

// For failures that come with a text instead of an OSStatus of their own; they all share this one
// status.
Json error(const std::string& text) { return {{"status", kAudioHardwareIllegalOperationError}, {"error", text}}; }

}  // namespace

// The state is split into groups, each with its own mutex, so that a power round waiting for
// answers does not hold up routes or notifications. The threads and callbacks keep a plain pointer
// to this object, so it has to outlive them.
struct AudioHost::Impl {
  HostOptions options;
  std::shared_ptr<hal::AudioSystemModel> model;
  std::unique_ptr<Plugins> plugins;
  std::unique_ptr<ipc::Server> server;

  // ---- notifications: model and plug-in changes, pushed and acted on in order ----
  struct Change {
    AudioObjectID object;
    std::vector<AudioObjectPropertyAddress> addresses;
    // When this is set, object and addresses are unused. Sharing one queue keeps deferred work in
    // order with the property changes posted before and after it.
    std::function<void()> task;  // deferred work instead of a change
  };
  std::mutex changes_mutex;
  std::condition_variable changes_ready;
  std::deque<Change> changes;
  // Guarded by changes_mutex and read by both the dispatcher and the recorder. Once it is set,
  // changes still in the queue are dropped.
  bool stopping = false;
  std::thread dispatcher;

  // ---- routes: a stream ring playing on a device ----
  struct Route {
    std::uint64_t handle = 0;
    std::uint64_t connection = 0;
    std::string ring;
    std::shared_ptr<hal::StreamSource> source;
    // Decides whether follow_default may move the route. A route opened without a UID is moved
    // with the default device; one that named a UID is left where it is.
    std::optional<std::string> fixed_uid;  // none: follows the default output device
    pid_t pid = 0;
    std::string bundle_id;
    // Stays 0 until the route is first put on a plug-in's device. It is then kept for the life of
    // the route, also when the route moves to another device and back.
    UInt32 client_id = 0;
    // Where it plays now.
    AudioObjectID device = 0;
    std::string device_uid;
    // Weak, so that a route does not keep the IO of a removed device alive.
    std::weak_ptr<hal::DeviceIo> io;
    bool on_plugin = false;
    bool is_player = false;
  };
  std::mutex routes_mutex;
  // Holds players and queue streams alike, by handle. Handles count up from 1 and are not used
  // again after a route closes.
  std::map<std::uint64_t, Route> routes;
  std::uint64_t next_route = 1;
  UInt32 next_client_id = 100;

  // ---- power ----
  std::mutex power_mutex;
  std::condition_variable power_changed;
  std::map<io_connect_t, std::weak_ptr<Connection>> power_clients;
  // Registrations that still owe an answer to the current round. Replying, unregistering and
  // disconnecting all remove the entry, so a client that has left does not hold the round until
  // its timeout.
  std::set<io_connect_t> waiting;
  std::vector<io_connect_t> answered;
  bool vetoed = false;
  io_connect_t next_registration = 0x2000;
  intptr_t notification_counter = 0;
  // The number that replies must quote to count; 0 between rounds. Since the counter is raised
  // before use, real rounds start at 1.
  intptr_t current_notification = 0;

  // ---- recording ----
  std::thread recorder;
  // By device UID: the open file and the frame up to which it has been written. Only the recorder
  // thread touches this, hence no lock.
  std::map<std::string, std::pair<audio_util::WavWriter, std::uint64_t>> recordings;

  // ---- what survives a restart (dispatcher thread only, after start) ----
  Json saved_settings = Json::object();
  // A remembered default output device that was not there at start.
  std::optional<std::string> awaited_default;
  std::string settings_error;  // the last failure reported, once per kind

  // ---- lifetime ----
  std::mutex quit_mutex;
  std::condition_variable quit_cv;
  bool quit = false;

  void post(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
    std::lock_guard lock(changes_mutex);
    changes.push_back({object, std::move(addresses), {}});
    changes_ready.notify_one();
  }
  void defer(std::function<void()> task) {
    std::lock_guard lock(changes_mutex);
    changes.push_back({0, {}, std::move(task)});
    changes_ready.notify_one();
  }

  // Runs on the dispatcher thread until stopping is set, handling one queued change at a time.
  // Since streams are moved here, a client may get its answer to "set_default" before its stream
  // plays on the new device.
  void dispatch_loop() {
    pthread_setname_np(pthread_self(), "host-notify");
    std::unique_lock lock(changes_mutex);
    for (;;) {
      changes_ready.wait(lock, [&] { return stopping || !changes.empty(); });
      if (stopping) return;
      Change change = std::move(changes.front());
      changes.pop_front();
      // The lock is released while the change is handled. The steps below can lead to post() or
      // defer(), which take the same mutex and would deadlock, and a slow client must not block
      // whoever reports the next change.
      lock.unlock();
      if (change.task) {
        change.task();
      } else {
        Json message = {{"event", "properties"}, {"object", change.object}, {"addresses", Json::array()}};
        bool default_changed = false;
        bool devices_changed = false;
        bool settings_changed = false;
        for (const auto& a : change.addresses) {
          message["addresses"].push_back(ipc::address_to_json(a));
          if (change.object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
            default_changed = true;
          }
          if (change.object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices) {
            devices_changed = true;
          }
          // Tested for any object and element, so a change to a single channel's volume also leads
          // to a save.
          if (a.mSelector == kAudioDevicePropertyVolumeScalar || a.mSelector == kAudioDevicePropertyMute ||
              a.mSelector == kAudioHardwareServiceDeviceProperty_VirtualMainVolume) {
            settings_changed = true;
          }
        }
        if (server) {
          server->broadcast(message, [](const Connection& c) {
            auto* s = static_cast<ConnectionState*>(c.state.get());
            std::lock_guard state_lock(s->mutex);
            return s->subscribed;
          });
        }
        if (default_changed) follow_default();
        // While a remembered default is awaited, a change of the device list is the moment to look
        // for it. If it is still missing it stays awaited, even when the same change also reports
        // a new default. A default change that comes alone ends the wait.
        if (devices_changed && awaited_default) {
          // The remembered default came back (a plug-in published it late).
          if (model->device_id(*awaited_default) != kAudioObjectUnknown &&
              model->set_default_output(*awaited_default)) {
            awaited_default.reset();
          }
        } else if (default_changed) {
          // Someone chose (or the system fell back): that is what counts now.
          awaited_default.reset();
        }
        // Comes after awaited_default has been settled above, because remember_settings passes on
        // whether a default is still awaited.
        if (default_changed || settings_changed) remember_settings();
      }
      lock.lock();
    }
  }

  // ---- settings kept across restarts ----

  void remember_settings() {
    if (!options.settings_file) return;
    // The last argument is false while a remembered default is still missing, so that the capture
    // can tell the present default from a settled one.
    Json next = capture_host_settings(*model, saved_settings, !awaited_default.has_value());
    if (next == saved_settings) return;
    std::string why;
    if (!save_host_settings(*options.settings_file, next, &why)) {
      if (why != settings_error) std::fprintf(stderr, "audio-host: %s\n", why.c_str());
      settings_error = why;
      // saved_settings keeps its old value, so the next relevant change compares as different and
      // tries to save again. The same message is printed once until a save succeeds or the reason
      // changes.
      return;
    }
    settings_error.clear();
    saved_settings = std::move(next);
  }

  // ---- routes ----

  // Starts `route` on `device` (simulated or a plug-in's); routes_mutex held.
  OSStatus attach_locked(Route& route, AudioObjectID device) {
    // The route must be detached on entry. Simulated devices are tried first and plug-in devices
    // second; a device that belongs to neither is a bad device. On each failing path route.device
    // stays as it was, so the route still counts as detached.
    auto uid = model->uid_of(device);
    if (!uid) return kAudioHardwareBadDeviceError;
    if (auto io = model->device_io(device)) {
      auto summary = model->device(*uid);
      if (summary && !summary->alive) return kAudioHardwareNotReadyError;
      if (!io->attach(route.source)) return kAudioHardwareNotRunningError;
      route.io = io;
      route.on_plugin = false;
    } else if (plugins && plugins->owns(device)) {
      if (route.client_id == 0) route.client_id = next_client_id++;
      const OSStatus status = plugins->attach(device, route.client_id, route.pid, route.bundle_id, route.source);
      if (status != kAudioHardwareNoError) return status;
      route.on_plugin = true;
    } else {
      return kAudioHardwareBadDeviceError;
    }
    route.device = device;
    route.device_uid = *uid;
    return kAudioHardwareNoError;
  }

  void detach_locked(Route& route) {
    // Makes a second call harmless. The source is kept, so the route can be attached to another
    // device afterwards and go on reading the same ring.
    if (route.device == 0) return;
    if (route.on_plugin) {
      if (plugins) plugins->detach(route.device, route.client_id);
    } else if (auto io = route.io.lock()) {
      io->detach(route.source.get());
    }
    route.device = 0;
    route.device_uid.clear();
    route.io.reset();
  }

  // Moves the routes without a fixed UID to the present default output. It asks the model for the
  // default instead of taking it from the change, so after several quick changes the first pass
  // already goes to the latest device and later passes find nothing to move.
  void follow_default() {
    const AudioObjectID target = model->default_output();
    std::lock_guard lock(routes_mutex);
    for (auto& [handle, route] : routes) {
      if (route.fixed_uid || route.device == target) continue;
      detach_locked(route);
      // A failure is not reported to the client. The route stays open but detached, and is tried
      // again at the next change of the default. With no default device at all, the routes are
      // only detached.
      if (target != kAudioObjectUnknown) attach_locked(route, target);
    }
  }

  // Opens a ring as a route, attaches it to the named or the default device and registers it with
  // both the host and the connection. The two kinds differ only on failure: a queue stream is
  // refused, while a player gets a handle and an empty device_uid.
  Json open_route(const std::shared_ptr<Connection>& connection, const Json& request, bool is_player) {
    auto& state = state_of(connection);
    Route route;
    route.connection = connection->id();
    route.ring = request.at("ring").get<std::string>();
    route.is_player = is_player;
    {
      // Released before routes_mutex is taken below, which keeps to the lock order of routes first
      // and connection state second.
      std::lock_guard lock(state.mutex);
      route.pid = request.value("pid", state.pid);
      route.bundle_id = request.value("bundle_id", state.bundle_id);
    }
    // A missing, non-string or empty device_uid all mean the same: follow the default output.
    if (auto it = request.find("device_uid");
        it != request.end() && it->is_string() && !it->get<std::string>().empty()) {
      route.fixed_uid = it->get<std::string>();
    }
    auto source = hal::StreamSource::attach(route.ring);
    if (!source) return {{"status", kAudioHardwareIllegalOperationError}, {"error", source.error()}};
    route.source = *source;
    const AudioObjectID device = route.fixed_uid ? model->device_id(*route.fixed_uid) : model->default_output();
    // Held from the attach until the handle is registered with the connection, so follow_default
    // and status() do not meet a route that is only half set up.
    std::lock_guard lock(routes_mutex);
    if (device == kAudioObjectUnknown) {
      if (!is_player) return {{"status", kAudioHardwareBadDeviceError}, {"error", "no such device"}};
    } else if (OSStatus status = attach_locked(route, device); status != kAudioHardwareNoError) {
      // A player waits for its device (it may come back); a queue fails.
      if (!is_player) return {{"status", status}, {"error", "cannot play on the device"}};
    }
    route.handle = next_route++;
    // The handle and UID are copied now because the route is moved into the map before the reply
    // is built.
    const std::uint64_t handle = route.handle;
    const std::string uid = route.device_uid;
    routes.emplace(handle, std::move(route));
    {
      std::lock_guard state_lock(state.mutex);
      state.routes.insert(handle);
    }
    return ok({{"handle", handle}, {"device_uid", uid}});
  }

  // Returns the name of the ring the route played (empty when unknown).
  std::string close_route(std::uint64_t handle) {
    std::lock_guard lock(routes_mutex);
    auto it = routes.find(handle);
    if (it == routes.end()) return {};
    detach_locked(it->second);
    // Moved out before erase destroys the route, as the caller may still need the name to unlink
    // the ring.
    std::string ring = std::move(it->second.ring);
    routes.erase(it);
    return ring;
  }

  // ---- power ----

  Json power_round(natural_t type, std::chrono::milliseconds timeout) {
    // Sends one power message to all registered clients. The "can sleep" and "will sleep" messages
    // wait until each client has answered or left, or the timeout passes; other messages return at
    // once with an empty report and carry 0 as their argument.
    const bool needs_answer = type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep;
    std::vector<std::pair<io_connect_t, std::shared_ptr<Connection>>> targets;
    intptr_t notification = 0;
    {
      std::lock_guard lock(power_mutex);
      for (auto& [id, weak] : power_clients) {
        // Takes a strong reference, so the connection object lasts until the message below is
        // sent. Registrations whose connection is gone are passed over.
        if (auto connection = weak.lock()) targets.emplace_back(id, connection);
      }
      if (needs_answer) {
        notification = ++notification_counter;
        current_notification = notification;
        waiting.clear();
        // Filled before the first message goes out, so that even an immediate reply finds its
        // entry. The sending itself happens without power_mutex, because handling a reply needs
        // it.
        for (auto& [id, connection] : targets) waiting.insert(id);
        answered.clear();
        vetoed = false;
      }
    }
    for (auto& [id, connection] : targets) {
      connection->send({{"event", "power"}, {"registration", id}, {"type", type}, {"argument", notification}});
    }
    if (!needs_answer) return Json::object();
    std::unique_lock lock(power_mutex);
    // Returns at once when nobody is registered. Whoever is still in waiting afterwards is
    // reported as timed out; a client that refused appears under acknowledged, with vetoed set.
    power_changed.wait_for(lock, timeout, [&] { return waiting.empty(); });
    Json report = {{"acknowledged", answered},
                   {"timed_out", std::vector<io_connect_t>(waiting.begin(), waiting.end())},
                   {"vetoed", vetoed}};
    waiting.clear();
    // From here on a late reply counts for nothing. For example, an answer to round 3 that arrives
    // during round 4 does not match 4, and one that arrives between rounds does not match 0.
    current_notification = 0;
    return report;
  }

  // With "ask", a single refusal cancels the sleep: clients are told so, the machine stays awake,
  // and the reply has status 0 with vetoed true. Silence is no refusal, so a timeout lets the
  // sleep go ahead. In the second round a refusal is only reported.
  Json sleep(const Json& request) {
    const auto timeout =
        std::chrono::milliseconds(request.value("ack_timeout_ms", options.config.power_ack_timeout_ms));
    if (request.value("ask", false)) {
      Json asked = power_round(kIOMessageCanSystemSleep, timeout);
      if (asked.value("vetoed", false)) {
        power_round(kIOMessageSystemWillNotSleep, std::chrono::milliseconds(0));
        return ok(asked);
      }
    }
    Json report = power_round(kIOMessageSystemWillSleep, timeout);
    // Set only after the clients have answered or run out of time, so that they can finish their
    // work while the devices are not yet asleep.
    model->set_sleeping(true);
    return ok(report);
  }

  Json wake() {
    // The reverse order of sleep(): the machine is awake before clients hear of it, so a client
    // that reacts by using a device does not find it asleep.
    model->set_sleeping(false);
    power_round(kIOMessageSystemWillPowerOn, std::chrono::milliseconds(0));
    power_round(kIOMessageSystemHasPoweredOn, std::chrono::milliseconds(0));
    return ok();
  }

  // ---- requests ----

  Json devices_json() {
    Json list = Json::array();
    for (const auto& d : model->devices()) list.push_back(hal::summary_to_json(d));
    if (plugins) {
      for (const auto& d : plugins->device_summaries()) list.push_back(hal::summary_to_json(d));
    }
    return list;
  }

  // Finds the IO of a simulated device by UID. A plug-in's device has none here, so capture,
  // levels and clear_capture answer with this error for it.
  std::shared_ptr<hal::DeviceIo> io_for(const Json& request, std::string* error_text) {
    const std::string uid = request.at("uid").get<std::string>();
    auto io = model->device_io(uid);
    if (!io) *error_text = "no simulated device " + uid;
    return io;
  }

  Json capture(const Json& request) {
    std::string why;
    auto io = io_for(request, &why);
    if (!io) return error(why);
    auto buffer = io->capture();
    audio_util::CaptureBuffer::Snapshot snapshot;
    // Two ways to read: from an absolute frame on, or the latest stretch in seconds. A client that
    // passes the end_frame of one reply as the next "since" reads on without overlap. Without
    // either field, the whole capacity is asked for: 480000 frames at 48000 Hz is 10 seconds.
    if (request.contains("since")) {
      snapshot = buffer->since(request["since"].get<std::uint64_t>(),
                               request.value("max_frames", std::size_t(buffer->capacity_frames())));
    } else {
      const double seconds = request.value("seconds", double(buffer->capacity_frames()) / buffer->sample_rate());
      snapshot = buffer->last(std::size_t(seconds * buffer->sample_rate()));
    }
    return ok({{"start_frame", snapshot.start_frame},
               {"end_frame", snapshot.end_frame},
               {"channels", snapshot.channels},
               {"sample_rate", snapshot.sample_rate},
               {"samples", ipc::samples_to_json(snapshot.samples)}});
  }

  Json levels(const Json& request) {
    std::string why;
    auto io = io_for(request, &why);
    if (!io) return error(why);
    auto reading = io->levels();
    Json result = {{"peak", reading.peak},
                   {"rms", reading.rms},
                   {"frames_played", reading.frames_played},
                   {"running", reading.running}};
    auto buffer = io->capture();
    const double seconds = request.value("seconds", 0.5);
    // The dBFS values and tones are computed over this stretch only; the default of 0.5 seconds is
    // 24000 frames at 48000 Hz. The peak and rms fields above come from the device's own reading
    // instead.
    auto snapshot = buffer->last(std::size_t(seconds * buffer->sample_rate()));
    result["frames_analysed"] = snapshot.frames();
    result["sample_rate"] = snapshot.sample_rate;
    Json rms = Json::array();
    for (std::uint32_t c = 0; c < snapshot.channels; ++c) {
      rms.push_back(audio_util::rms_dbfs(snapshot.samples, snapshot.channels, c));
    }
    result["rms_dbfs"] = rms;
    // The capture holds the signal given to the device; what comes out of it
    // is that signal after the device's own volume and mute.
    const auto gains = output_gains(request.at("uid").get<std::string>(), snapshot.channels);
    Json gain_list = Json::array();
    for (double g : gains) gain_list.push_back(g);
    result["output_gain"] = gain_list;
    Json tones = Json::array();
    for (const auto& f : request.value("frequencies", Json::array())) {
      const double frequency = f.get<double>();
      Json per_channel = Json::array();
      Json heard = Json::array();
      for (std::uint32_t c = 0; c < snapshot.channels; ++c) {
        const double db =
            audio_util::goertzel_dbfs(snapshot.samples, snapshot.channels, c, frequency, snapshot.sample_rate);
        per_channel.push_back(db);
        // A gain turns into decibels and is added: a tone at -12 dBFS with gain 0.5 gives about
        // -18.02. Zero gain is handled apart because its logarithm is minus infinity, and the
        // floor keeps small gains from going below the silence value.
        heard.push_back(gains[c] > 0.0 ? std::max(audio_util::kSilenceDb, db + 20.0 * std::log10(gains[c]))
                                       : audio_util::kSilenceDb);
      }
      tones.push_back({{"frequency", frequency}, {"dbfs", per_channel}, {"output_dbfs", heard}});
    }
    result["tones"] = tones;
    return ok(result);
  }

  // The amplitude factor each channel of a simulated device applies to what
  // it is given: its main and channel volume scalars (taken as linear
  // factors in this stand-in), or its virtual main volume when it has no
  // volume element; 0 while the main or the channel element is muted.
  std::vector<double> output_gains(const std::string& uid, std::uint32_t channels) {
    std::vector<double> gains(channels, 1.0);
    const auto device = model->device(uid);
    if (!device) return gains;
    // The factors that are present multiply, and a missing one counts as 1: main volume 0.5 with
    // channel volume 0.8 gives 0.4. The channel lists may be shorter than the channel count, hence
    // the bounds checks. An unknown device gives 1.0 for all channels.
    for (std::uint32_t c = 0; c < channels; ++c) {
      double gain = 1.0;
      if (device->master_volume) gain *= *device->master_volume;
      if (c < device->channel_volumes.size()) gain *= device->channel_volumes[c];
      if (device->virtual_main_volume) gain *= *device->virtual_main_volume;
      const bool muted =
          device->master_mute.value_or(false) || (c < device->channel_mutes.size() && device->channel_mutes[c]);
      gains[c] = muted ? 0.0 : gain;
    }
    return gains;
  }

  // Where every running simulated device and every stream stood at a known
  // host time: a frame position of a device's capture or of a stream, and
  // the host time of the cycle that began there (measuring tools line up
  // what a player wrote with what a device played from these).
  Json timing() {
    Json device_list = Json::array();
    // Goes over the model's simulated devices only. Routes on plug-in devices are still listed
    // below, since their marks come from the stream source and not from the device.
    for (const auto& device : model->devices()) {
      auto io = model->device_io(device.uid);
      if (!io) continue;
      const auto mark = io->last_cycle();
      device_list.push_back({{"uid", device.uid},
                             {"sample_rate", io->sample_rate()},
                             {"frame", mark.frame},
                             {"host_time", mark.host_time}});
    }
    Json route_list = Json::array();
    {
      std::lock_guard lock(routes_mutex);
      for (const auto& [handle, r] : routes) {
        const auto mark = r.source->last_render();
        route_list.push_back({{"handle", handle},
                              {"pid", r.pid},
                              {"bundle_id", r.bundle_id},
                              {"device_uid", r.device_uid},
                              {"sample_rate", r.source->ring().sample_rate()},
                              {"frame", mark.frame},
                              {"host_time", mark.host_time}});
      }
    }
    return ok({{"host_time", mach_absolute_time()}, {"devices", device_list}, {"routes", route_list}});
  }

  Json status() {
    Json plugin_list = Json::array();
    if (plugins) {
      for (const auto& p : plugins->info()) {
        plugin_list.push_back({{"id", p.id}, {"path", p.path}, {"bundle_id", p.bundle_id}, {"devices", p.devices}});
      }
    }
    Json route_list = Json::array();
    {
      // Each lock is taken and released in turn, so the reply is put together from moments
      // slightly apart and is not one consistent snapshot.
      std::lock_guard lock(routes_mutex);
      for (const auto& [handle, r] : routes) {
        route_list.push_back({{"handle", handle},
                              {"kind", r.is_player ? "player" : "stream"},
                              {"pid", r.pid},
                              {"bundle_id", r.bundle_id},
                              {"follows_default", !r.fixed_uid.has_value()},
                              {"device_uid", r.device_uid},
                              {"client_id", r.client_id},
                              {"frames_rendered", r.source->frames_rendered()}});
      }
    }
    std::size_t power_count;
    {
      std::lock_guard lock(power_mutex);
      power_count = power_clients.size();
    }
    const AudioObjectID default_output = model->default_output();
    return ok({{"pid", getpid()},
               {"sleeping", model->sleeping()},
               {"default_output", default_output},
               {"default_output_uid", model->uid_of(default_output).value_or("")},
               {"plugins", plugin_list},
               {"routes", route_list},
               {"power_registrations", power_count}});
  }

  // Answers one request by its "op". The property calls come first and use object and address; the
  // control calls further down mostly name a device by UID. An op that matches nothing gets an
  // error reply.
  Json handle(const std::shared_ptr<Connection>& connection, const Json& r) {
    const std::string op = r.value("op", "");
    // Evaluated only by the branches that call it, because most requests carry no address and
    // reading it up front would throw for them.
    auto address = [&]() { return ipc::address_from_json(r.at("address")).value(); };
    const AudioObjectID object = r.value("object", 0u);
    const bool hw = r.value("hw", false);
    if (op == "has") return ok({{"result", model->has_property(object, address(), hw)}});
    if (op == "settable") {
      bool settable = false;
      const OSStatus status = model->is_settable(object, address(), &settable, hw);
      return {{"status", status}, {"settable", settable}};
    }
    if (op == "size") {
      UInt32 size = 0;
      const OSStatus status =
          model->get_size(object, address(), ipc::qualifier_from_json(r.value("qualifier", Json::object())), &size, hw);
      return {{"status", status}, {"size", size}};
    }
    if (op == "get") {
      hal::PropertyData data;
      const OSStatus status =
          model->get(object, address(), ipc::qualifier_from_json(r.value("qualifier", Json::object())),
                     r.value("capacity", 0u), &data, hw);
      Json reply = {{"status", status}};
      // The value is sent only on success; after a failure the client gets the status alone.
      if (status == kAudioHardwareNoError) reply["value"] = ipc::data_to_json(data);
      return reply;
    }
    if (op == "set") {
      auto bytes = ipc::base64_decode(r.value("data", std::string()));
      if (!bytes) return error("bad data");
      return {{"status", model->set(object, address(), ipc::qualifier_from_json(r.value("qualifier", Json::object())),
                                    *bytes, hw)}};
    }
    if (op == "listen") {
      const OSStatus status = model->check_listener(object, address());
      if (status == kAudioHardwareNoError) {
        auto& state = state_of(connection);
        std::lock_guard lock(state.mutex);
        state.subscribed = true;
      }
      return {{"status", status}};
    }
    if (op == "hello") {
      auto& state = state_of(connection);
      std::lock_guard lock(state.mutex);
      state.pid = r.value("pid", 0);
      state.bundle_id = r.value("bundle_id", std::string());
      return ok({{"host_pid", getpid()}});
    }
    if (op == "open_stream") return open_route(connection, r, false);
    if (op == "player_start") return open_route(connection, r, true);
    if (op == "close_stream" || op == "player_stop") {
      const auto handle = r.at("handle").get<std::uint64_t>();
      // An unknown handle is no error, so closing twice succeeds. The returned ring name is not
      // used here: the client is still connected and can remove its own ring, unlike in closed().
      close_route(handle);
      auto& state = state_of(connection);
      std::lock_guard lock(state.mutex);
      state.routes.erase(handle);
      return ok();
    }
    if (op == "power_register") {
      io_connect_t id;
      {
        std::lock_guard lock(power_mutex);
        // The id goes into the reply, into every power event for this client and back in its
        // answers, so one connection can hold several registrations.
        id = next_registration++;
        power_clients[id] = connection;
      }
      auto& state = state_of(connection);
      std::lock_guard lock(state.mutex);
      state.power.insert(id);
      return ok({{"registration", id}});
    }
    if (op == "power_unregister") {
      const auto id = r.at("registration").get<io_connect_t>();
      std::lock_guard lock(power_mutex);
      if (power_clients.erase(id) == 0) return {{"status", kIOReturnNotFound}};
      waiting.erase(id);
      // Wakes a power round that may have been waiting for just this client. The id also stays in
      // the connection's own set, where erasing it again at close does nothing.
      power_changed.notify_all();
      return ok();
    }
    if (op == "power_reply") {
      const auto id = r.at("registration").get<io_connect_t>();
      const auto notification = r.at("notification").get<intptr_t>();
      std::lock_guard lock(power_mutex);
      if (power_clients.count(id) == 0) return {{"status", kIOReturnNotFound}};
      // Both tests are needed: the number rejects answers to an earlier round, and the erase
      // rejects a second answer to this one. Such replies still get status 0 but change nothing.
      if (notification == current_notification && waiting.erase(id) != 0) {
        answered.push_back(id);
        if (!r.value("allow", true)) vetoed = true;
        power_changed.notify_all();
      }
      return ok();
    }
    // ---- control ----
    if (op == "devices") return ok({{"devices", devices_json()}, {"default_output", model->default_output()}});
    if (op == "status") return status();
    if (op == "add_device") {
      // Only a UID: a device that was unplugged comes back as it was.
      if (!r.contains("device") && r.contains("uid")) {
        const std::string wanted = r.value("uid", std::string());
        auto id = model->plug_back(wanted);
        if (!id) return error(id.error());
        return ok({{"device_id", *id}, {"uid", wanted}});
      }
      auto device = hal::device_from_json(r.at("device"));
      if (!device) return error(device.error());
      auto id = model->add_device(*device);
      if (!id) return error(id.error());
      return ok({{"device_id", *id}, {"uid", device->uid}});
    }
    // Turns the model's outcome, which is either nothing or an error text, into a reply for the
    // control calls below.
    auto result = [](const std::expected<void, std::string>& outcome) {
      return outcome ? ok() : error(outcome.error());
    };
    const std::string uid = r.value("uid", std::string());
    if (op == "remove_device") return result(model->remove_device(uid));
    if (op == "replug") {
      auto id = model->replug_device(uid);
      if (!id) return error(id.error());
      return ok({{"device_id", *id}});
    }
    if (op == "set_ready") return result(model->set_ready_after(uid, r.value("after_ms", std::int64_t(0))));
    if (op == "set_default") return result(model->set_default_output(uid));
    if (op == "set_volume") {
      if (r.value("virtual", false)) return result(model->set_virtual_main_volume(uid, r.at("volume").get<float>()));
      return result(model->set_volume(uid, r.value("element", 0u), r.at("volume").get<float>()));
    }
    if (op == "set_mute") return result(model->set_mute(uid, r.value("element", 0u), r.at("muted").get<bool>()));
    if (op == "set_rate") return result(model->set_nominal_rate(uid, r.at("rate").get<double>()));
    if (op == "inject_failure") {
      std::string why;
      auto failure = ipc::failure_from_json(r.at("failure"), &why);
      if (!failure) return error(why);
      model->inject_failure(*failure);
      return ok();
    }
    if (op == "clear_failures") {
      model->clear_failures();
      return ok();
    }
    if (op == "sleep") return sleep(r);
    if (op == "wake") return wake();
    if (op == "stall") {
      // The server stops calling the plug-ins' IO for a while; the simulated
      // devices keep playing.
      const auto ms = r.value("ms", std::int64_t(0));
      if (ms < 0) return error("\"ms\" must not be negative");
      // Takes one tick of host time as one nanosecond, so 250 ms becomes 250,000,000 ticks from
      // now. The reply gives the number of devices stalled, 0 when there are no plug-ins.
      const std::size_t stalled =
          plugins ? plugins->stall_until(mach_absolute_time() + std::uint64_t(ms) * 1'000'000) : 0;
      return ok({{"devices", stalled}});
    }
    if (op == "capture") return capture(r);
    if (op == "levels") return levels(r);
    if (op == "timing") return timing();
    if (op == "clear_capture") {
      std::string why;
      auto io = io_for(r, &why);
      if (!io) return error(why);
      io->clear_capture();
      return ok();
    }
    if (op == "quit") {
      // Only raises the flag. The teardown belongs to the owner that returns from wait(), since it
      // destroys the server this very request is running on.
      std::lock_guard lock(quit_mutex);
      quit = true;
      quit_cv.notify_all();
      return ok();
    }
    return error("unknown op \"" + op + "\"");
  }

  void closed(const std::shared_ptr<Connection>& connection) {
    auto& state = state_of(connection);
    std::set<std::uint64_t> owned_routes;
    std::set<io_connect_t> owned_power;
    {
      // The sets are swapped out and the lock released first, because close_route takes
      // routes_mutex and that one must not be taken while the connection's state is locked.
      std::lock_guard lock(state.mutex);
      owned_routes.swap(state.routes);
      owned_power.swap(state.power);
    }
    for (auto handle : owned_routes) {
      // The ring's owner is gone (it ended, or was killed before it could
      // remove the name): its shared memory would otherwise stay behind for
      // good. Our mapping lives on until the route's last user lets go.
      const std::string ring = close_route(handle);
      if (!ring.empty()) audio_util::StreamRing::unlink(ring);
    }
    std::lock_guard lock(power_mutex);
    for (auto id : owned_power) {
      power_clients.erase(id);
      waiting.erase(id);
    }
    // A power round waiting only for this client can now finish without running into its timeout.
    power_changed.notify_all();
  }

  // About every 200 ms, appends to each simulated device's file what has been played since the
  // last pass. changes_mutex is needed only to read stopping and is released during the file work,
  // so that writing to disk does not block post().
  void record_loop() {
    pthread_setname_np(pthread_self(), "host-recorder");
    std::unique_lock lock(changes_mutex);
    while (!stopping) {
      lock.unlock();
      for (const auto& device : model->devices()) {
        auto io = model->device_io(device.uid);
        if (!io) continue;
        auto buffer = io->capture();
        auto it = recordings.find(device.uid);
        if (it == recordings.end()) {
          auto writer = audio_util::WavWriter::open(*options.record_dir / (device.uid + ".wav"), buffer->channels(),
                                                    buffer->sample_rate());
          if (!writer) continue;
          // Recording starts at the frame reached when the file is opened, not at the oldest one
          // in the buffer. Opened at frame 96000 with the next snapshot ending at 105600, the file
          // gets those 9600 frames and the mark moves to 105600. A file that cannot be opened is
          // tried again on the next pass.
          it = recordings.emplace(device.uid, std::make_pair(std::move(*writer), buffer->frames_written())).first;
        }
        auto snapshot = buffer->since(it->second.second);
        if (!snapshot.samples.empty()) (void)it->second.first.append(snapshot.samples);
        it->second.second = snapshot.end_frame;
      }
      lock.lock();
      changes_ready.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping; });
    }
  }
};

// Builds the host in the order its parts need each other: model, bound socket, plug-ins, settings,
// then serving and the threads. Only a failed bind makes it return an error; problems with
// plug-ins or settings are printed and the host starts all the same.
std::expected<std::unique_ptr<AudioHost>, std::string> AudioHost::start(HostOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->model = std::make_shared<hal::AudioSystemModel>(impl->options.config);
  // Stays valid for the callbacks when the unique_ptr is moved into the AudioHost, because the
  // Impl itself does not move.
  Impl* raw = impl.get();
  // Only queues the change, so the code that caused it does not wait for clients or for streams to
  // move. Set before the plug-ins load, so their changes are kept until the dispatcher starts.
  impl->model->set_notifier([raw](AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
    raw->post(object, addresses);
  });
  // The socket is bound before the plug-ins load, and served once the
  // machine is as it was left: a client that asks something meanwhile
  // (the daemon reading a device's volume when the plug-in registers with
  // it) waits for the answer, as with the system's audio server starting
  // up, instead of finding no server at all.
  auto server = ipc::Server::bind(
      impl->options.socket_path,
      {.on_open = [](const std::shared_ptr<Connection>& c) { c->state = std::make_shared<ConnectionState>(); },
       .on_request = [raw](const std::shared_ptr<Connection>& c, const Json& r) { return raw->handle(c, r); },
       .on_close = [raw](const std::shared_ptr<Connection>& c) { raw->closed(c); }});
  if (!server) {
    // Wrapping the half-built Impl runs the normal destructor, which clears the model's notifier.
    // It copes with threads, server and plug-ins that were not created yet.
    std::unique_ptr<AudioHost> cleanup(new AudioHost(std::move(impl)));
    return std::unexpected(server.error());
  }
  impl->server = std::move(*server);
  if (impl->options.plugin_dir) {
    impl->plugins = std::make_unique<Plugins>(
        *impl->model, [raw](AudioObjectID object, std::vector<AudioObjectPropertyAddress> a) { raw->post(object, a); },
        [raw](std::function<void()> task) { raw->defer(std::move(task)); });
    impl->model->set_external(impl->plugins.get());
    for (const auto& line : impl->plugins->load_folder(*impl->options.plugin_dir)) {
      std::fprintf(stderr, "audio-host: %s\n", line.c_str());
    }
  }
  if (impl->options.settings_file) {
    if (const auto said = narrow_settings_folder(impl->options.settings_file->parent_path()); !said.empty()) {
      std::fprintf(stderr, "audio-host: %s\n", said.c_str());
    }
    std::string ignored;
    impl->saved_settings = load_host_settings(*impl->options.settings_file, &ignored);
    if (!ignored.empty()) std::fprintf(stderr, "audio-host: %s\n", ignored.c_str());
    // Done after the plug-ins have loaded, so that their devices can be found too. A default that
    // is still missing is returned and looked for later by the dispatcher. Neither this field nor
    // saved_settings needs a lock, because the dispatcher thread does not exist yet.
    impl->awaited_default = apply_host_settings(*impl->model, impl->saved_settings);
  }
  impl->server->start();
  // Changes queued so far (plug-in loading) are delivered from now on.
  impl->dispatcher = std::thread([raw] { raw->dispatch_loop(); });
  if (impl->options.record_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*impl->options.record_dir, ec);
    impl->recorder = std::thread([raw] { raw->record_loop(); });
  }
  return std::unique_ptr<AudioHost>(new AudioHost(std::move(impl)));
}

AudioHost::AudioHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters. The threads end first, as they use the server, model and plug-ins. The server
// goes next, while closed() can still detach routes. The plug-ins go only after the last route has
// left them, and the model goes last.
AudioHost::~AudioHost() {
  {
    std::lock_guard lock(impl_->changes_mutex);
    impl_->stopping = true;
    impl_->changes_ready.notify_all();
  }
  if (impl_->dispatcher.joinable()) impl_->dispatcher.join();
  if (impl_->recorder.joinable()) impl_->recorder.join();
  impl_->server.reset();  // connections close: their routes and registrations go
  {
    std::lock_guard lock(impl_->routes_mutex);
    // For routes that closing the connections did not remove. The plug-ins have to be alive here,
    // because detach_locked calls into them.
    for (auto& [handle, route] : impl_->routes) impl_->detach_locked(route);
    impl_->routes.clear();
  }
  // The model holds a plain pointer to the plug-ins, so it is cleared before they are destroyed.
  // The notifier is cleared for the same reason: it points to this Impl.
  impl_->model->set_external(nullptr);
  impl_->plugins.reset();
  impl_->model->set_notifier(nullptr);
  impl_->model.reset();
}

void AudioHost::wait() {
  std::unique_lock lock(impl_->quit_mutex);
  // The flag is tested before waiting, so a quit or stop() that came earlier makes this return at
  // once.
  impl_->quit_cv.wait(lock, [&] { return impl_->quit; });
}

// Only lets wait() return; threads, server and routes keep running until the AudioHost is
// destroyed. Calling it more than once does no harm.
void AudioHost::stop() {
  std::lock_guard lock(impl_->quit_mutex);
  impl_->quit = true;
  impl_->quit_cv.notify_all();
}

}  // namespace platform::host
