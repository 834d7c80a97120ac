/*
 * Loads HAL plug-in bundles and presents their objects to the audio system model under system-wide
 * ids. Each bundle numbers its objects itself, so requests are translated from system to local id
 * on the way in, and id lists are translated back on the way out. mutex_ guards the plug-in list
 * and id tables and is released before a bundle is asked for a property; walk_mutex_ serialises
 * device scans and IO changes and is taken before mutex_ where both are needed. Change notices
 * arrive on a plug-in's thread, so rescans and IO restarts are deferred. Clients' streams are
 * remembered per device so that IO can be rebuilt after a format change.
 */
#include "plugins.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace platform::host {

namespace {

// Every bundle uses this same local id for its own plug-in object, so it identifies an object only
// together with its Plugin.
constexpr AudioObjectID kLocalPlugIn = plugin_host::kPlugInObjectID;

// Builds an address on the main element. The scope is global unless given, as for the output and
// input stream lists.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Selectors whose value is a CFStringRef. Such a pointer means nothing outside this process, so
// get() turns it into text.
bool is_string_selector(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioPlugInPropertyBundleID:
      return true;
    default:
      return false;
  }
}

// Selectors whose values are object ids (lists), which must be translated.
bool is_id_selector(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioPlugInPropertyDeviceList:  // same code as the system's device list
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioObjectPropertyOwner:
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyBoxList:
      return true;
    default:
      return false;
  }
}

}  // namespace

// `post` passes on property changes under system ids. `defer` must run its job later and outside
// the call that queued it, because the queued jobs call back into the bundles and take the locks.
Plugins::Plugins(hal::AudioSystemModel& model,
                 std::function<void(AudioObjectID, std::vector<AudioObjectPropertyAddress>)> post,
                 std::function<void(std::function<void()>)> defer)
    : model_(model), post_(std::move(post)), defer_(std::move(defer)) {}

Plugins::~Plugins() {
  // Device IO first (it calls into the bundles), then the bundles.
  std::vector<std::unique_ptr<Plugin>> plugins;
  {
    // The list is emptied under the lock but torn down after it is released: stopping IO calls
    // into a bundle, whose notices need mutex_ themselves.
    std::lock_guard lock(mutex_);
    plugins.swap(plugins_);
  }
  for (auto& plugin : plugins) {
    for (auto& device : plugin->devices) device->io.reset();
  }
}

// Loads each bundle in turn: register it, initialize it, scan its devices, then tell the model. A
// bundle that fails to load costs one log line and the others still load. The returned lines are
// meant for the caller to print.
std::vector<std::string> Plugins::load_folder(const std::filesystem::path& folder) {
  std::vector<std::string> log;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    log.push_back("no plug-in folder " + folder.string());
    return log;
  }
  std::vector<std::filesystem::path> bundles;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".driver") bundles.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes bundles load, and receive their system ids, in
  // the same order each time.
  std::sort(bundles.begin(), bundles.end());
  for (const auto& path : bundles) {
    auto bundle = plugin_host::PluginBundle::load(path);
    if (!bundle) {
      log.push_back("cannot load " + path.string() + ": " + bundle.error().message);
      continue;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->bundle = std::move(*bundle);
    plugin->system_id = model_.allocate_id();
    // The plug-in object is mapped here by hand because walk() maps only devices and what they
    // own.
    plugin->to_system[kLocalPlugIn] = plugin->system_id;
    plugin->to_local[plugin->system_id] = kLocalPlugIn;
    Plugin* raw = plugin.get();
    {
      std::lock_guard lock(mutex_);
      // Registered before Initialize, since the plug-in may send notices or cause lookups from
      // within that call. `raw` stays valid when the vector grows, because the vector holds
      // pointers and the Plugin itself does not move.
      plugins_.push_back(std::move(plugin));
    }
    const OSStatus status = raw->bundle->initialize([this, raw](AudioObjectID local,
                                                                std::span<const AudioObjectPropertyAddress> addresses) {
      // On the plug-in's thread, maybe inside one of our calls: only queue.
      AudioObjectID system = 0;
      {
        std::lock_guard lock(mutex_);
        // An object that has not been mapped yet leaves `system` at 0; its changes are not posted
        // and cause no IO restart. A changed device list is still acted on, as that test uses the
        // local id.
        auto it = raw->to_system.find(local);
        if (it != raw->to_system.end()) system = it->second;
      }
      bool device_list = false;
      bool format = false;
      for (const auto& a : addresses) {
        if (local == kLocalPlugIn && a.mSelector == kAudioPlugInPropertyDeviceList) device_list = true;
        // Running IO was built with the old rate, format or buffer size, so a change to one of
        // these needs a restart. One notice with several such addresses queues a single restart.
        if (a.mSelector == kAudioDevicePropertyNominalSampleRate || a.mSelector == kAudioStreamPropertyVirtualFormat ||
            a.mSelector == kAudioDevicePropertyBufferFrameSize) {
          format = true;
        }
      }
      if (device_list) defer_([this] { rescan(); });
      if (format && system != 0) {
        // Not from inside the plug-in's call: it may hold its own locks.
        defer_([this, raw, local, system] {
          AudioObjectID device = system;
          // Finds which device to restart. If the object's owner is the plug-in itself, the object
          // is a device and `system` already names it. Otherwise it may be a stream, and its owner
          // is the device: if local stream 3 belongs to local device 2, the system id of 2 is
          // used. The bundle is asked before mutex_ is taken.
          if (auto owner = raw->bundle->get<AudioObjectID>(local, global(kAudioObjectPropertyOwner));
              owner && *owner != kLocalPlugIn && local != kLocalPlugIn) {
            std::lock_guard lock(mutex_);
            // A stream's change: restart its device.
            if (device_locked(system).first == nullptr) {
              if (auto it = raw->to_system.find(*owner); it != raw->to_system.end()) device = it->second;
            }
          }
          reformat(device);
        });
      }
      // Posted at once rather than deferred, with the selectors unchanged and only the object id
      // translated.
      if (system != 0) post_(system, {addresses.begin(), addresses.end()});
    });
    auto bundle_id = raw->bundle->get_string(kLocalPlugIn, global(kAudioPlugInPropertyBundleID));
    raw->bundle_id = bundle_id ? *bundle_id : std::string();
    std::vector<AudioObjectID> added, removed;
    walk(*raw, added, removed);
    // Called with none of this class's locks held, since the model may call back into methods that
    // take them.
    model_.external_devices_changed(added, removed);
    log.push_back("loaded " + path.string() + " (" + raw->bundle_id + "), Initialize " + std::to_string(status) + ", " +
                  std::to_string(raw->devices.size()) + " device(s)");
  }
  return log;
}

// Returns the system id of a local object, giving it one from `pool` if it has none. Call with
// mutex_ held. The ids are allocated beforehand because asking the model here could deadlock. An
// object that is already known uses nothing from the pool; an empty pool gives
// kAudioObjectUnknown.
AudioObjectID Plugins::map_local_locked(Plugin& plugin, AudioObjectID local, std::vector<AudioObjectID>& pool) {
  auto it = plugin.to_system.find(local);
  if (it != plugin.to_system.end()) return it->second;
  if (pool.empty()) return kAudioObjectUnknown;
  const AudioObjectID system = pool.back();
  pool.pop_back();
  plugin.to_system[local] = system;
  plugin.to_local[system] = local;
  return system;
}

// Compares the bundle's current device list with the table, then adds what is new and drops what
// is gone. Results are appended to `added` and `removed`, so one pair of lists can collect several
// plug-ins. The caller reports them to the model afterwards. walk_mutex_ is held throughout, so
// two scans cannot add the same device twice.
void Plugins::walk(Plugin& plugin, std::vector<AudioObjectID>& added, std::vector<AudioObjectID>& removed) {
  std::lock_guard walking(walk_mutex_);
  auto& bundle = *plugin.bundle;
  auto list = bundle.get_array<AudioObjectID>(kLocalPlugIn, global(kAudioPlugInPropertyDeviceList));
  std::vector<AudioObjectID> locals = list ? *list : std::vector<AudioObjectID>{};
  // Read what we need of new devices before taking the table lock.
  struct Fresh {
    AudioObjectID local;
    std::string uid;
    std::vector<AudioObjectID> owned;
  };
  std::vector<Fresh> fresh;
  {
    std::set<AudioObjectID> known;
    {
      // Copies the known local ids, so that the slow property reads below run without mutex_.
      std::lock_guard lock(mutex_);
      for (auto& d : plugin.devices) known.insert(d->local);
    }
    for (AudioObjectID local : locals) {
      if (known.count(local) != 0) continue;
      Fresh f{local, {}, {}};
      auto uid = bundle.get_string(local, global(kAudioDevicePropertyDeviceUID));
      if (uid) f.uid = *uid;
      // Streams and controls can turn up in more than one of these lists. Repeats do no harm, as
      // mapping an id a second time returns the first result.
      for (auto selector : {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyControlList}) {
        if (auto ids = bundle.get_array<AudioObjectID>(local, global(selector))) {
          f.owned.insert(f.owned.end(), ids->begin(), ids->end());
        }
      }
      for (auto scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
        if (auto ids = bundle.get_array<AudioObjectID>(local, global(kAudioDevicePropertyStreams, scope))) {
          f.owned.insert(f.owned.end(), ids->begin(), ids->end());
        }
      }
      fresh.push_back(std::move(f));
    }
  }
  // Ids come from the model, which may call us with its lock held: take
  // them before our own lock.
  std::vector<AudioObjectID> pool;
  for (auto& f : fresh) {
    // One id for the device and one for each listed object, which is an upper bound. A device
    // listing objects 3 and 4, and 3 again as a stream, reserves four ids and uses three; the
    // spare one is dropped.
    for (std::size_t i = 0; i < 1 + f.owned.size(); ++i) pool.push_back(model_.allocate_id());
  }
  // Ids are taken from the back, so reversing hands them out in the order they were allocated.
  std::reverse(pool.begin(), pool.end());
  std::vector<std::shared_ptr<Device>> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto& f : fresh) {
      auto device = std::make_shared<Device>();
      device->local = f.local;
      device->uid = f.uid;
      // A returning local id gets a new system id, like a re-plugged device.
      if (auto it = plugin.to_system.find(f.local); it != plugin.to_system.end()) {
        plugin.to_local.erase(it->second);
        plugin.to_system.erase(it);
      }
      device->system = map_local_locked(plugin, f.local, pool);
      // Mapping the owned objects now lets later requests and notices about a stream or control
      // find their plug-in.
      for (AudioObjectID owned : f.owned) map_local_locked(plugin, owned, pool);
      plugin.devices.push_back(device);
      added.push_back(device->system);
    }
    for (auto it = plugin.devices.begin(); it != plugin.devices.end();) {
      // A device missing from the fresh list has gone. Its table entries are erased here, while
      // the shared pointer in `gone` keeps the object alive until its IO can be stopped.
      if (std::find(locals.begin(), locals.end(), (*it)->local) == locals.end()) {
        removed.push_back((*it)->system);
        plugin.to_local.erase((*it)->system);
        plugin.to_system.erase((*it)->local);
        gone.push_back(*it);
        it = plugin.devices.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done after mutex_ is released, because stopping IO enters the bundle, and a notice sent from
  // there needs that lock. walk_mutex_ is still held, as for other IO changes.
  for (auto& device : gone) device->io.reset();  // removes its clients
}

// Scans all plug-ins and reports the combined result to the model in one call, or not at all if
// nothing changed. The pointers are copied first because walk() takes mutex_ itself.
void Plugins::rescan() {
  std::vector<Plugin*> plugins;
  {
    std::lock_guard lock(mutex_);
    for (auto& p : plugins_) plugins.push_back(p.get());
  }
  std::vector<AudioObjectID> added, removed;
  for (auto* plugin : plugins) walk(*plugin, added, removed);
  if (!added.empty() || !removed.empty()) model_.external_devices_changed(added, removed);
}

// Finds the plug-in and local id behind a system id. Call with mutex_ held. It knows plug-in
// objects, devices and the objects devices own, whereas device_locked() matches devices only.
std::optional<Plugins::Target> Plugins::find_locked(AudioObjectID system_id) {
  for (auto& plugin : plugins_) {
    auto it = plugin->to_local.find(system_id);
    if (it != plugin->to_local.end()) return Target{plugin.get(), it->second};
  }
  return std::nullopt;
}

// Call with mutex_ held. The shared pointer returned keeps the device alive after the lock is
// released, even if a scan drops it from the table.
std::pair<std::shared_ptr<Plugins::Device>, Plugins::Plugin*> Plugins::device_locked(AudioObjectID system_id) {
  for (auto& p : plugins_) {
    for (auto& d : p->devices) {
      if (d->system == system_id) return {d, p.get()};
    }
  }
  return {nullptr, nullptr};
}

// walk_mutex_ held.
OSStatus Plugins::start_client(Plugin& plugin, Device& device, const Device::Client& client) {
  // The first client creates the device's IO and later ones share it.
  if (!device.io) {
    auto io = plugin_host::PluginDeviceIo::create(*plugin.bundle, {.device = device.local});
    if (!io) return io.error().status;
    device.io = std::move(*io);
  }
  const auto format = device.io->format();
  // The callback owns a share of the source, so the source lives as long as the IO can call it.
  // Channel count and rate are fixed at this moment, which is why a format change has to go
  // through reformat().
  auto fill = [source = client.source, channels = format.channels, rate = format.sample_rate](
                  float* out, UInt32 frames) { source->render_replacing(out, frames, channels, rate); };
  if (OSStatus s = device.io->add_client(client.info, fill); s != kAudioHardwareNoError) return s;
  // A client that cannot be started is taken out again, so a failure leaves no silent client
  // behind.
  if (OSStatus s = device.io->start(client.info.client_id); s != kAudioHardwareNoError) {
    device.io->remove_client(client.info.client_id);
    return s;
  }
  return kAudioHardwareNoError;
}

// Adds a client's stream to a plug-in device and starts it. Returns kAudioHardwareBadDeviceError
// for an id that is not a plug-in device, streams and plug-in objects included.
OSStatus Plugins::attach(AudioObjectID device_id, UInt32 client_id, pid_t pid, const std::string& bundle_id,
                         std::shared_ptr<hal::StreamSource> source) {
  std::shared_ptr<Device> device;
  Plugin* plugin = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::tie(device, plugin) = device_locked(device_id);
  }
  if (!device) return kAudioHardwareBadDeviceError;
  std::lock_guard walking(walk_mutex_);  // a device's IO is made and changed one caller at a time
  Device::Client client{{client_id, pid, bundle_id}, std::move(source)};
  if (OSStatus s = start_client(*plugin, *device, client); s != kAudioHardwareNoError) return s;
  // Recorded only once the client runs; this record is what reformat() uses to start it again.
  device->clients[client_id] = std::move(client);
  return kAudioHardwareNoError;
}

// Stops one client's stream. An unknown device is ignored, since a device that was unplugged has
// already had its IO torn down by the scan.
void Plugins::detach(AudioObjectID device_id, UInt32 client_id) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    device = device_locked(device_id).first;
  }
  if (!device) return;
  std::lock_guard walking(walk_mutex_);
  if (device->io) device->io->remove_client(client_id);
  device->clients.erase(client_id);
}

// Passes the stall time to each device that has IO and returns how many that was; devices that no
// client has attached to are not counted.
std::size_t Plugins::stall_until(UInt64 until) {
  std::lock_guard walking(walk_mutex_);
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mutex_);
    for (auto& p : plugins_) devices.insert(devices.end(), p->devices.begin(), p->devices.end());
  }
  std::size_t stalled = 0;
  for (auto& device : devices) {
    if (!device->io) continue;
    device->io->stall_until(until);
    ++stalled;
  }
  return stalled;
}

// Rebuilds a device's IO so that its clients render in the new format. Clients keep their ids and
// sources, so they need not attach again.
void Plugins::reformat(AudioObjectID device_id) {
  std::shared_ptr<Device> device;
  Plugin* plugin = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::tie(device, plugin) = device_locked(device_id);
  }
  if (!device) return;
  std::lock_guard walking(walk_mutex_);
  // Without IO there is nothing to restart; the next attach reads the current format anyway.
  if (!device->io) return;
  device->io.reset();  // stops and removes every client
  for (auto it = device->clients.begin(); it != device->clients.end();) {
    // The first pass through here creates the new IO. A client that cannot be restarted is
    // forgotten, and the rest are still tried.
    if (start_client(*plugin, *device, it->second) != kAudioHardwareNoError) {
      it = device->clients.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<Plugins::PluginInfo> Plugins::info() {
  std::lock_guard lock(mutex_);
  std::vector<PluginInfo> list;
  for (auto& p : plugins_) {
    PluginInfo i{p->system_id, p->bundle->path().string(), p->bundle_id, {}};
    for (auto& d : p->devices) i.devices.push_back(d->system);
    list.push_back(std::move(i));
  }
  return list;
}

// Takes a snapshot of the device table under mutex_, then asks the bundles for the remaining
// details without it, as a property read may trigger a notice that needs the lock.
std::vector<hal::DeviceSummary> Plugins::device_summaries() {
  struct Entry {
    plugin_host::PluginBundle* bundle;
    AudioObjectID local, system;
    std::string uid;
    bool running;
  };
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    for (auto& p : plugins_) {
      for (auto& d : p->devices) {
        entries.push_back({p->bundle.get(), d->local, d->system, d->uid, d->io && d->io->io_running()});
      }
    }
  }
  // Read outside mutex_: the model can call into this class with its own lock held, so taking the
  // two locks in the opposite order could deadlock.
  const AudioObjectID default_output = model_.default_output();
  std::vector<hal::DeviceSummary> list;
  for (auto& e : entries) {
    hal::DeviceSummary s;
    s.id = e.system;
    s.uid = e.uid;
    s.external = true;
    s.running = e.running;
    // From here on, a property the bundle cannot supply leaves the summary's initial value in
    // place.
    if (auto name = e.bundle->get_string(e.local, global(kAudioObjectPropertyName))) s.name = *name;
    if (auto maker = e.bundle->get_string(e.local, global(kAudioObjectPropertyManufacturer))) s.manufacturer = *maker;
    if (auto t = e.bundle->get<UInt32>(e.local, global(kAudioDevicePropertyTransportType))) s.transport = *t;
    if (auto alive = e.bundle->get<UInt32>(e.local, global(kAudioDevicePropertyDeviceIsAlive))) s.alive = *alive != 0;
    if (auto rate = e.bundle->get<Float64>(e.local, global(kAudioDevicePropertyNominalSampleRate))) {
      s.nominal_rate = *rate;
    }
    if (auto frames = e.bundle->get<UInt32>(e.local, global(kAudioDevicePropertyBufferFrameSize))) {
      s.buffer_frames = *frames;
    }
    if (auto v = e.bundle->get<Float32>(e.local,
                                        global(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput))) {
      s.master_volume = *v;
    }
    if (auto m = e.bundle->get<UInt32>(e.local, global(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput))) {
      s.master_mute = *m != 0;
    }
    // No separate readiness is read from a plug-in, so a device counts as ready whenever it is
    // alive.
    s.ready = s.alive;
    s.channels = 2;
    s.is_default = default_output == e.system;
    list.push_back(std::move(s));
  }
  return list;
}

// ---- hal::ExternalObjects ----

bool Plugins::owns(AudioObjectID id) {
  std::lock_guard lock(mutex_);
  return find_locked(id).has_value();
}

std::vector<AudioObjectID> Plugins::plugin_ids() {
  std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (auto& p : plugins_) ids.push_back(p->system_id);
  return ids;
}

std::vector<AudioObjectID> Plugins::device_ids() {
  std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (auto& p : plugins_) {
    for (auto& d : p->devices) ids.push_back(d->system);
  }
  return ids;
}

// Compares with the UIDs stored by the scan, without asking the bundles. If two devices share a
// UID, the one from the earlier plug-in in load order is returned.
AudioObjectID Plugins::translate_uid(const std::string& uid) {
  std::lock_guard lock(mutex_);
  for (auto& p : plugins_) {
    for (auto& d : p->devices) {
      if (d->uid == uid) return d->system;
    }
  }
  return kAudioObjectUnknown;
}

// Answers for devices only; a plug-in object or a stream gives nullopt even though owns() is true
// for it.
std::optional<std::string> Plugins::device_uid(AudioObjectID id) {
  std::lock_guard lock(mutex_);
  for (auto& p : plugins_) {
    for (auto& d : p->devices) {
      if (d->system == id) return d->uid;
    }
  }
  return std::nullopt;
}

bool Plugins::can_be_default(AudioObjectID device) {
  std::optional<Target> target;
  {
    std::lock_guard lock(mutex_);
    // The target is copied out so that mutex_ is free during the bundle call, which can raise a
    // notice that takes it. The property methods below follow the same pattern.
    target = find_locked(device);
  }
  if (!target) return false;
  auto value = target->plugin->bundle->get<UInt32>(target->local, global(kAudioDevicePropertyDeviceCanBeDefaultDevice));
  // A device that cannot answer the question is not offered as a default.
  return value && *value != 0;
}

bool Plugins::has_property(AudioObjectID id, const hal::Address& a) {
  std::optional<Target> target;
  {
    std::lock_guard lock(mutex_);
    target = find_locked(id);
  }
  return target && target->plugin->bundle->has_property(target->local, a);
}

OSStatus Plugins::is_settable(AudioObjectID id, const hal::Address& a, bool* settable) {
  std::optional<Target> target;
  {
    std::lock_guard lock(mutex_);
    target = find_locked(id);
  }
  // An id that is not in the tables is a bad object; errors about the property itself come from
  // the bundle and are passed on unchanged.
  if (!target) return kAudioHardwareBadObjectError;
  auto result = target->plugin->bundle->is_property_settable(target->local, a);
  if (!result) return result.error();
  if (settable) *settable = *result;
  return kAudioHardwareNoError;
}

// Converts a qualifier to the form the bundle expects. For a UID lookup that is a CFStringRef, so
// the returned bytes hold the pointer and not the text. The caller must keep `temporary` until the
// bundle call has returned and then release it if it is not null. Other qualifiers pass through as
// raw bytes.
std::vector<std::uint8_t> Plugins::local_qualifier(const hal::Address& a, const hal::Qualifier& q,
                                                   CFStringRef* temporary) {
  *temporary = nullptr;
  if (q.string && a.mSelector == kAudioPlugInPropertyTranslateUIDToDevice) {
    *temporary = CFStringCreateWithCString(nullptr, q.string->c_str(), kCFStringEncodingUTF8);
    std::vector<std::uint8_t> bytes(sizeof(CFStringRef));
    std::memcpy(bytes.data(), temporary, sizeof(CFStringRef));
    return bytes;
  }
  return q.bytes;
}

void Plugins::translate_ids_out(Plugin& plugin, AudioObjectPropertySelector selector,
                                std::vector<std::uint8_t>& bytes) {
  if (!is_id_selector(selector)) return;
  std::lock_guard lock(mutex_);
  // Rewrites the ids in place. If local 2 is mapped to system 40, the list 2, 0 becomes 40, 0: the
  // unknown id 0 keeps its meaning of no object. Bytes at the end that do not make up a whole id
  // are left alone.
  for (std::size_t i = 0; i + sizeof(AudioObjectID) <= bytes.size(); i += sizeof(AudioObjectID)) {
    AudioObjectID id;
    std::memcpy(&id, &bytes[i], sizeof id);
    if (id == kAudioObjectUnknown) continue;
    auto it = plugin.to_system.find(id);
    // The plug-in's owner is the system object.
    const AudioObjectID mapped = it != plugin.to_system.end() ? it->second : kAudioObjectSystemObject;
    std::memcpy(&bytes[i], &mapped, sizeof mapped);
  }
}

OSStatus Plugins::get_size(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, UInt32* size) {
  std::optional<Target> target;
  {
    std::lock_guard lock(mutex_);
    target = find_locked(id);
  }
  if (!target) return kAudioHardwareBadObjectError;
  CFStringRef temporary;
  auto qualifier = local_qualifier(a, q, &temporary);
  auto result = target->plugin->bundle->property_size(target->local, a,
                                                      std::as_bytes(std::span(qualifier.data(), qualifier.size())));
  if (temporary) CFRelease(temporary);
  if (!result) return result.error();
  // The bundle's own size holds for id lists too, since local and system ids have the same width.
  if (size) *size = *result;
  return kAudioHardwareNoError;
}

// Reads a property and returns it in one of two forms: text for the string selectors, otherwise
// raw bytes with object ids translated to system ids. `out` is filled only on success.
OSStatus Plugins::get(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q, UInt32 capacity,
                      hal::PropertyData* out) {
  std::optional<Target> target;
  {
    std::lock_guard lock(mutex_);
    target = find_locked(id);
  }
  if (!target) return kAudioHardwareBadObjectError;
  CFStringRef temporary;
  auto qualifier = local_qualifier(a, q, &temporary);
  // At least eight bytes are allocated, so the bundle gets a valid pointer even for a capacity of
  // 0; `size` still tells it the real capacity.
  std::vector<std::uint8_t> buffer(std::max<UInt32>(capacity, 8), 0);
  UInt32 size = capacity;
  const OSStatus status = target->plugin->bundle->get_property(
      target->local, a, buffer.data(), size, std::as_bytes(std::span(qualifier.data(), qualifier.size())));
  if (temporary) CFRelease(temporary);
  if (status != kAudioHardwareNoError) return status;
  hal::PropertyData data;
  if (is_string_selector(a.mSelector) && size == sizeof(CFStringRef)) {
    CFStringRef text;
    std::memcpy(&text, buffer.data(), sizeof text);
    if (text != nullptr) {
      const char* chars = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
      data.string = chars ? chars : "";
      // The bundle hands over a reference that is ours to release. The characters may live inside
      // that string, so they are copied first.
      CFRelease(text);
      if (out) *out = std::move(data);
      return kAudioHardwareNoError;
    }
  }
  // Keeps only what was written, and never more than was asked for: with a capacity of 16 and a
  // reported size of 8, two ids remain. A null string also arrives here and is returned as plain
  // bytes.
  buffer.resize(std::min<UInt32>(size, capacity));
  translate_ids_out(*target->plugin, a.mSelector, buffer);
  data.bytes = std::move(buffer);
  if (is_id_selector(a.mSelector)) data.element_size = sizeof(AudioObjectID);
  if (out) *out = std::move(data);
  return kAudioHardwareNoError;
}

OSStatus Plugins::set(AudioObjectID id, const hal::Address& a, const hal::Qualifier& q,
                      std::span<const std::uint8_t> data) {
  std::optional<Target> target;
  {
    std::lock_guard lock(mutex_);
    target = find_locked(id);
  }
  if (!target) return kAudioHardwareBadObjectError;
  CFStringRef temporary;
  auto qualifier = local_qualifier(a, q, &temporary);
  const OSStatus status = target->plugin->bundle->set_property(
      target->local, a, data.data(), UInt32(data.size()), std::as_bytes(std::span(qualifier.data(), qualifier.size())));
  // Released only after the bundle call, since the qualifier bytes point to this string.
  if (temporary) CFRelease(temporary);
  return status;
}

}  // namespace platform::host
