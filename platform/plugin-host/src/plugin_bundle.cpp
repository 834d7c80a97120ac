/*
 * Turns a bundle folder into a live driver object and forwards calls to it through the plug-in's
 * own function table. Loading goes from Info.plist to the executable path, then dlopen, the
 * exported factory and QueryInterface, and the reference won there is held until the PluginBundle
 * is destroyed. In the other direction the plug-in calls the host_* functions, which find their
 * state through the HostShim whose address initialize passes on. Loaded handles and shims sit in a
 * process-wide store, so they outlast the PluginBundle that made them. A caller has to run load,
 * then initialize, before it uses the remaining wrappers as a server would.
 */
#include "platform_plugin_host/plugin_bundle.hpp"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/core_foundation.h"

namespace platform::plugin_host {

using namespace std::string_view_literals;

// The host interface handed to a plug-in. It is never freed: a plug-in may
// keep calling PropertiesChanged from its own threads for as long as the
// process lives, also after its PluginBundle is gone.
struct HostShim {
  AudioServerPlugInHostInterface iface;  // first member: the plug-in's host ref points here
  // Guards handler, which the plug-in's threads read while initialize and the destructor replace
  // it.
  std::mutex mutex;
  PropertiesChangedHandler handler;
};

namespace {

// Everything that must outlive the PluginBundle objects (loaded handles and
// host shims), reachable so leak checkers see it as intentional.
struct Keepalive {
  // Guards both vectors, since bundles may be loaded from several threads.
  std::mutex mutex;
  std::vector<void*> handles;
  std::vector<std::unique_ptr<HostShim>> shims;
};
Keepalive& keepalive() {
  // Allocated with new and never deleted, so no destructor runs at process exit while plug-in
  // threads may still be calling into a shim.
  static auto* k = new Keepalive;
  return *k;
}

// Entry point for the plug-in's change announcements. A null address list is accepted only with a
// count of 0, which reaches the handler as an empty span.
OSStatus host_properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                 const AudioObjectPropertyAddress addresses[]) {
  if (host == nullptr) return kAudio_ParamError;
  if (count > 0 && addresses == nullptr) return kAudio_ParamError;
  // Undoes the &shim_->iface that initialize handed out, so iface has to stay at the very start of
  // HostShim.
  auto* shim = reinterpret_cast<HostShim*>(const_cast<AudioServerPlugInHostInterface*>(host));
  // Held while the handler runs, so the destructor waits for a call in progress and none starts
  // after it. The mutex is not recursive: a handler must not destroy its own bundle, call
  // initialize, or make the plug-in announce another change on the same thread.
  std::lock_guard lock(shim->mutex);
  if (shim->handler) shim->handler(object, std::span<const AudioObjectPropertyAddress>(addresses, count));
  return kAudioHardwareNoError;
}

// This host keeps no persistent storage and never reconfigures on request.
OSStatus host_copy_from_storage(AudioServerPlugInHostRef, CFStringRef, CFTypeRef* out) {
  // Cleared even though the call fails, so a plug-in that looks at the result without checking the
  // status finds null and not a stray pointer.
  if (out != nullptr) *out = nullptr;
  return kAudioHardwareUnknownPropertyError;
}
// Answers an error instead of dropping the value silently, so the plug-in can tell that nothing
// was stored.
OSStatus host_write_to_storage(AudioServerPlugInHostRef, CFStringRef, CFTypeRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_delete_from_storage(AudioServerPlugInHostRef, CFStringRef) {
  return kAudioHardwareUnsupportedOperationError;
}
// The request is refused on the spot and nothing is queued; a configuration change happens only
// when the bundle's owner calls perform_device_configuration_change.
OSStatus host_request_configuration_change(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnsupportedOperationError;
}

// The text between <string> and </string> after <key>CFBundleExecutable</key>.
std::expected<std::string, std::string> plist_executable(const std::string& xml) {
  const std::string key = "<key>CFBundleExecutable</key>";
  const auto k = xml.find(key);
  if (k == std::string::npos) return std::unexpected("no CFBundleExecutable key");
  // Only white space may stand between the key and its value. For "<key>CFBundleExecutable</key>
  // <string>PassThrough</string>" p lands on "<string>", moves 8 characters on, and the text up to
  // "</string>" gives "PassThrough".
  auto p = xml.find_first_not_of(" \t\r\n", k + key.size());
  const std::string open = "<string>";
  if (p == std::string::npos || xml.compare(p, open.size(), open) != 0)
    return std::unexpected("CFBundleExecutable is not followed by a <string>");
  p += open.size();
  const auto end = xml.find("</string>", p);
  if (end == std::string::npos) return std::unexpected("unterminated <string>");
  // The text is taken literally: an entity such as &amp; is not decoded but refused through its
  // '&'. The refused set also holds NUL, which the sv literal keeps, because a C string path
  // handed to dlopen would end there.
  std::string name = xml.substr(p, end - p);
  // A plain file name inside Contents/MacOS: nothing that could leave it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\<>&\0"sv) != std::string::npos)
    return std::unexpected("unusable executable name '" + name + "'");
  return name;
}

// Owns one CoreFoundation reference and releases it at the end of the scope; null is allowed. Do
// not copy one, as both copies would release the same reference.
struct CFRef {
  CFTypeRef ref;
  ~CFRef() {
    if (ref != nullptr) CFRelease(ref);
  }
};

// A client record in the layout the plug-in reads; owns its bundle string.
struct PluginClientInfo {
  // An empty bundle id becomes a null string reference. The string lives only as long as this
  // object, which the callers keep on the stack for one driver call, so a plug-in that wants it
  // longer has to retain it.
  explicit PluginClientInfo(const ClientInfo& c)
      : bundle(c.bundle_id.empty() ? nullptr
                                   : CFStringCreateWithCString(nullptr, c.bundle_id.c_str(), kCFStringEncodingUTF8)) {
    info.mClientID = c.client_id;
    info.mProcessID = c.pid;
    info.mIsNativeEndian = 1;
    info.mBundleID = static_cast<CFStringRef>(bundle.ref);
  }
  // Declared before info and initialised first, so the constructor body can already store
  // bundle.ref in the record.
  CFRef bundle;
  AudioServerPlugInClientInfo info{};
};

}  // namespace

std::expected<std::filesystem::path, BundleError> bundle_executable(const std::filesystem::path& bundle) {
  const auto plist = bundle / "Contents" / "Info.plist";
  // With an error code the check does not throw: a missing or inaccessible path simply counts as
  // not a bundle.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(plist, ec))
    return std::unexpected(BundleError{BundleErrorCode::not_a_bundle, "no Contents/Info.plist in " + bundle.string()});
  std::ifstream in(plist, std::ios::binary);
  // A file that cannot be opened reads as empty text and so ends as bad_info_plist, for want of
  // the key.
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto name = plist_executable(xml);
  if (!name) return std::unexpected(BundleError{BundleErrorCode::bad_info_plist, plist.string() + ": " + name.error()});
  return bundle / "Contents" / "MacOS" / *name;
}

std::expected<std::unique_ptr<PluginBundle>, BundleError> PluginBundle::load(const std::filesystem::path& bundle) {
  auto exe = bundle_executable(bundle);
  if (!exe) return std::unexpected(exe.error());
  // Clears any older error, so the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here and not in the middle of a later call, perhaps
  // on the IO thread. RTLD_LOCAL keeps one plug-in's symbols from resolving those of another. The
  // path contains "Contents/MacOS/", so dlopen takes it as a path and does not search the library
  // directories.
  void* handle = ::dlopen(exe->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(BundleError{BundleErrorCode::dlopen_failed, why ? why : exe->string()});
  }
  {
    // Recorded before any further step, so the library also stays loaded when load fails later on;
    // the factory may already have started threads by then.
    std::lock_guard lock(keepalive().mutex);
    keepalive().handles.push_back(handle);
  }
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(handle, "AudioServerPlugInFactory"));
  if (factory == nullptr)
    return std::unexpected(
        BundleError{BundleErrorCode::no_factory, exe->string() + " exports no AudioServerPlugInFactory"});

  CFRef type{CFUUIDCreateFromString(nullptr, CFSTR(kAudioServerPlugInTypeUUIDString))};
  void* unknown = factory(nullptr, static_cast<CFUUIDRef>(type.ref));
  if (unknown == nullptr)
    return std::unexpected(BundleError{BundleErrorCode::factory_refused, "the factory refused the plug-in type"});

  // The factory hands back an IUnknown-shaped object; ask it for the driver
  // interface, then drop the factory's own reference.
  auto** iunknown = static_cast<AudioServerPlugInDriverInterface**>(unknown);
  CFRef driver_uuid{CFUUIDCreateFromString(nullptr, CFSTR(kAudioServerPlugInDriverInterfaceUUIDString))};
  void* driver = nullptr;
  // Stays in place when the object has no QueryInterface, which leads to the same error as a
  // refusal.
  HRESULT hr = E_NOINTERFACE;
  if (*iunknown != nullptr && (*iunknown)->QueryInterface != nullptr)
    hr = (*iunknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(static_cast<CFUUIDRef>(driver_uuid.ref)), &driver);
  // Runs after QueryInterface, since dropping the factory's reference first could destroy the
  // object. It also runs when the query failed, so that path keeps no reference.
  if (*iunknown != nullptr && (*iunknown)->Release != nullptr) (*iunknown)->Release(unknown);
  if (hr != S_OK || driver == nullptr)
    return std::unexpected(BundleError{BundleErrorCode::no_driver_interface,
                                       "QueryInterface for the driver interface failed: " + std::to_string(hr)});

  auto shim_owner = std::make_unique<HostShim>();
  shim_owner->iface =
      AudioServerPlugInHostInterface{host_properties_changed, host_copy_from_storage, host_write_to_storage,
                                     host_delete_from_storage, host_request_configuration_change};
  // The raw pointer stays good after the move and when the vector grows, because only the
  // unique_ptr moves, not the HostShim itself.
  HostShim* shim = shim_owner.get();
  {
    std::lock_guard lock(keepalive().mutex);
    keepalive().shims.push_back(std::move(shim_owner));
  }
  return std::unique_ptr<PluginBundle>(
      new PluginBundle(bundle, handle, factory, static_cast<AudioServerPlugInDriverRef>(driver), shim));
}

PluginBundle::PluginBundle(std::filesystem::path path, void* handle, AudioServerPlugInFactoryFunction factory,
                           AudioServerPlugInDriverRef driver, HostShim* shim) noexcept
    : path_(std::move(path)), handle_(handle), factory_(factory), driver_(driver), shim_(shim) {}

PluginBundle::~PluginBundle() {
  {
    // The handler goes first, so no callback can reach the owner's state once destruction goes on.
    // The lock is dropped before Release, as the plug-in may announce changes from inside it.
    std::lock_guard lock(shim_->mutex);
    shim_->handler = nullptr;
  }
  if (vtable().Release != nullptr) vtable().Release(driver_);
}

bool PluginBundle::factory_accepts(std::string_view type_uuid) const {
  // Copied because a string_view need not end in NUL, which CFStringCreateWithCString needs.
  std::string text(type_uuid);
  CFRef str{CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8)};
  CFRef uuid{CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(str.ref))};
  void* result = factory_(nullptr, static_cast<CFUUIDRef>(uuid.ref));
  if (result == nullptr) return false;
  auto** iunknown = static_cast<AudioServerPlugInDriverInterface**>(result);
  if ((*iunknown)->Release != nullptr) (*iunknown)->Release(result);
  return true;
}

HRESULT PluginBundle::query_interface(std::string_view interface_uuid) const {
  std::string text(interface_uuid);
  CFRef str{CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8)};
  CFRef uuid{CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(str.ref))};
  // Text that gives no UUID is answered here, without asking the plug-in.
  if (uuid.ref == nullptr) return E_NOINTERFACE;
  void* out = nullptr;
  HRESULT hr = vtable().QueryInterface(driver_, CFUUIDGetUUIDBytes(static_cast<CFUUIDRef>(uuid.ref)), &out);
  if (hr == S_OK && out != nullptr) vtable().Release(out);
  return hr;
}

OSStatus PluginBundle::initialize(PropertiesChangedHandler on_properties_changed) {
  {
    // The handler is in place before Initialize, so changes announced during that call are not
    // lost. The lock covers only the assignment; held across Initialize, it would deadlock with
    // such an announcement. Calling this again replaces the handler.
    std::lock_guard lock(shim_->mutex);
    shim_->handler = std::move(on_properties_changed);
  }
  return vtable().Initialize(driver_, &shim_->iface);
}

bool PluginBundle::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                pid_t client_pid) const {
  return vtable().HasProperty(driver_, object, client_pid, &address) != 0;
}

std::expected<bool, OSStatus> PluginBundle::is_property_settable(AudioObjectID object,
                                                                 const AudioObjectPropertyAddress& address,
                                                                 pid_t client_pid) const {
  Boolean settable = 0;
  OSStatus s = vtable().IsPropertySettable(driver_, object, client_pid, &address, &settable);
  if (s != kAudioHardwareNoError) return std::unexpected(s);
  return settable != 0;
}

std::expected<UInt32, OSStatus> PluginBundle::property_size(AudioObjectID object,
                                                            const AudioObjectPropertyAddress& address,
                                                            std::span<const std::byte> qualifier,
                                                            pid_t client_pid) const {
  // An empty qualifier goes to the plug-in as size 0 with a null pointer, here and in the get and
  // set calls.
  UInt32 size = 0;
  OSStatus s = vtable().GetPropertyDataSize(driver_, object, client_pid, &address, UInt32(qualifier.size()),
                                            qualifier.empty() ? nullptr : qualifier.data(), &size);
  if (s != kAudioHardwareNoError) return std::unexpected(s);
  return size;
}

OSStatus PluginBundle::get_property(AudioObjectID object, const AudioObjectPropertyAddress& address, void* data,
                                    UInt32& io_size, std::span<const std::byte> qualifier, pid_t client_pid) const {
  // Starts at 0 and is copied to io_size only on success, so a failed read leaves the caller's
  // size alone. get<UInt32> passes 4 and reports a bad size if 2 comes back; get_array sized for
  // 12 bytes shrinks from three ids to two when only 8 are written.
  UInt32 out = 0;
  OSStatus s = vtable().GetPropertyData(driver_, object, client_pid, &address, UInt32(qualifier.size()),
                                        qualifier.empty() ? nullptr : qualifier.data(), io_size, &out, data);
  if (s == kAudioHardwareNoError) io_size = out;
  return s;
}

OSStatus PluginBundle::set_property(AudioObjectID object, const AudioObjectPropertyAddress& address, const void* data,
                                    UInt32 size, std::span<const std::byte> qualifier, pid_t client_pid) const {
  return vtable().SetPropertyData(driver_, object, client_pid, &address, UInt32(qualifier.size()),
                                  qualifier.empty() ? nullptr : qualifier.data(), size, data);
}

std::expected<std::string, OSStatus> PluginBundle::get_string(AudioObjectID object,
                                                              const AudioObjectPropertyAddress& address) const {
  auto ref = get<CFStringRef>(object, address);
  if (!ref) return std::unexpected(ref.error());
  // A null string is a success with empty text, so callers cannot tell it from an empty string.
  if (*ref == nullptr) return std::string();
  // The caller of a string property owns the reference it gets, so it is released on each path
  // from here on.
  CFRef owned{*ref};
  // The length counts UTF-16 units, not bytes, so the buffer is sized for the worst case plus the
  // closing NUL. The resize below then cuts it to the bytes really written: "abc" ends as 3.
  const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(*ref), kCFStringEncodingUTF8) + 1;
  std::string text(std::size_t(max), '\0');
  if (!CFStringGetCString(*ref, text.data(), max, kCFStringEncodingUTF8))
    return std::unexpected(kAudioHardwareUnspecifiedError);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

OSStatus PluginBundle::create_device(CFDictionaryRef description, const ClientInfo* client,
                                     AudioObjectID& out_device) const {
  // Without a client the plug-in sees a null record, which differs from a record with zero fields.
  if (client == nullptr) return vtable().CreateDevice(driver_, description, nullptr, &out_device);
  PluginClientInfo info(*client);
  return vtable().CreateDevice(driver_, description, &info.info, &out_device);
}

OSStatus PluginBundle::destroy_device(AudioObjectID device) const { return vtable().DestroyDevice(driver_, device); }

OSStatus PluginBundle::add_device_client(AudioObjectID device, const ClientInfo& client) const {
  PluginClientInfo info(client);
  return vtable().AddDeviceClient(driver_, device, &info.info);
}

OSStatus PluginBundle::remove_device_client(AudioObjectID device, const ClientInfo& client) const {
  PluginClientInfo info(client);
  return vtable().RemoveDeviceClient(driver_, device, &info.info);
}

OSStatus PluginBundle::perform_device_configuration_change(AudioObjectID device, UInt64 action, void* info) const {
  return vtable().PerformDeviceConfigurationChange(driver_, device, action, info);
}

OSStatus PluginBundle::abort_device_configuration_change(AudioObjectID device, UInt64 action, void* info) const {
  return vtable().AbortDeviceConfigurationChange(driver_, device, action, info);
}

OSStatus PluginBundle::start_io(AudioObjectID device, UInt32 client_id) const {
  return vtable().StartIO(driver_, device, client_id);
}

OSStatus PluginBundle::stop_io(AudioObjectID device, UInt32 client_id) const {
  return vtable().StopIO(driver_, device, client_id);
}

std::expected<ZeroTimeStamp, OSStatus> PluginBundle::get_zero_time_stamp(AudioObjectID device,
                                                                         UInt32 client_id) const noexcept {
  // Filled in place on the stack with no lock or allocation, as the IO thread calls this. The
  // values are handed on only when the plug-in reports success.
  ZeroTimeStamp z;
  OSStatus s = vtable().GetZeroTimeStamp(driver_, device, client_id, &z.sample_time, &z.host_time, &z.seed);
  if (s != kAudioHardwareNoError) return std::unexpected(s);
  return z;
}

std::expected<WillDo, OSStatus> PluginBundle::will_do_io_operation(AudioObjectID device, UInt32 client_id,
                                                                   UInt32 operation) const noexcept {
  Boolean will = 0;
  Boolean in_place = 0;
  OSStatus s = vtable().WillDoIOOperation(driver_, device, client_id, operation, &will, &in_place);
  // An error is kept apart from a plain "will not do", which comes back as a WillDo with will_do
  // false.
  if (s != kAudioHardwareNoError) return std::unexpected(s);
  return WillDo{will != 0, in_place != 0};
}

OSStatus PluginBundle::begin_io_operation(AudioObjectID device, UInt32 client_id, UInt32 operation, UInt32 frames,
                                          const AudioServerPlugInIOCycleInfo& cycle) const noexcept {
  return vtable().BeginIOOperation(driver_, device, client_id, operation, frames, &cycle);
}

// Both buffers are passed through untouched; their size and lifetime for this call are the
// caller's business.
OSStatus PluginBundle::do_io_operation(AudioObjectID device, AudioObjectID stream, UInt32 client_id, UInt32 operation,
                                       UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle, void* main_buffer,
                                       void* secondary_buffer) const noexcept {
  return vtable().DoIOOperation(driver_, device, stream, client_id, operation, frames, &cycle, main_buffer,
                                secondary_buffer);
}

OSStatus PluginBundle::end_io_operation(AudioObjectID device, UInt32 client_id, UInt32 operation, UInt32 frames,
                                        const AudioServerPlugInIOCycleInfo& cycle) const noexcept {
  return vtable().EndIOOperation(driver_, device, client_id, operation, frames, &cycle);
}

}  // namespace platform::plugin_host
