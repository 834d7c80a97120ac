/*
 * Creates the driver object that the audio server talks to. AudioServerPlugInFactory() checks the
 * requested type and calls kestrella_driver_create(), which sets up file logging and then calls
 * create_interface(). That function allocates a table of function pointers, puts it on a
 * process-wide list and returns its address as the driver reference. Calling it again makes
 * another object, while the functions behind the table are the same static ones.
 */
#include "kestrella_driver/plugin/factory.hpp"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kestrella_core/paths.hpp"
#include "kestrella_driver/ipc/client.hpp"
#include "kestrella_driver/plugin/interface.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/logging.hpp"

namespace kestrella_driver::plugin::factory {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::factory");
  return logger;
}

}  // namespace

namespace {

// Driver objects are never freed; they stay linked here so that they remain
// reachable (and leak checkers see them as such).
struct DriverBlock {
  // The host gets the address of this table, not a copy, so the block must neither move nor be
  // freed.
  AudioServerPlugInDriverInterface table;
  DriverBlock* next;
};
// Head of a singly linked list that only grows. As no block is ever unlinked, the lock-free push
// below need not fear a head that was removed and put back.
std::atomic<DriverBlock*> ALL_DRIVERS{nullptr};

}  // namespace

AudioServerPlugInDriverRef create_interface() {
  using interface::AudioServerPlugInInterface;
  log()->info("Kestrella audio driver: creating interface");
  // The plug-in state connects to the daemon through this client once the
  // device exists.
  static const bool link_installed = [] {
    // Must happen before the host calls initialize, which opens the daemon connection. The static
    // initialiser runs once, even if two threads create interfaces together.
    state::set_daemon_link_factory(ipc::client::daemon_link_factory());
    return true;
  }();
  (void)link_installed;
  auto* holder = static_cast<DriverBlock*>(std::malloc(sizeof(DriverBlock)));
  // Running out of memory ends the process, so create_interface() does not return null.
  if (holder == nullptr) std::abort();
  AudioServerPlugInDriverInterface* block = &holder->table;
  new (block) AudioServerPlugInDriverInterface{
      // A driver reference is a pointer to a pointer to the table. Because the first field holds
      // the table's own address, one allocation serves as both: dereferencing the returned
      // reference yields block again. The entries after it are filled by position and must keep
      // the order of the interface struct.
      block,
      &AudioServerPlugInInterface::query_interface_impl,
      &AudioServerPlugInInterface::add_ref_impl,
      &AudioServerPlugInInterface::release_impl,
      &AudioServerPlugInInterface::initialize_impl,
      &AudioServerPlugInInterface::create_device_impl,
      &AudioServerPlugInInterface::destroy_device_impl,
      &AudioServerPlugInInterface::add_device_client_impl,
      &AudioServerPlugInInterface::remove_device_client_impl,
      &AudioServerPlugInInterface::perform_device_configuration_change_impl,
      &AudioServerPlugInInterface::abort_device_configuration_change_impl,
      &AudioServerPlugInInterface::has_property_impl,
      &AudioServerPlugInInterface::is_property_settable_impl,
      &AudioServerPlugInInterface::get_property_data_size_impl,
      &AudioServerPlugInInterface::get_property_data_impl,
      &AudioServerPlugInInterface::set_property_data_impl,
      &AudioServerPlugInInterface::start_io_impl,
      &AudioServerPlugInInterface::stop_io_impl,
      &AudioServerPlugInInterface::get_zero_time_stamp_impl,
      &AudioServerPlugInInterface::will_do_io_operation_impl,
      &AudioServerPlugInInterface::begin_io_operation_impl,
      &AudioServerPlugInInterface::do_io_operation_impl,
      &AudioServerPlugInInterface::end_io_operation_impl,
  };
  holder->next = ALL_DRIVERS.load(std::memory_order_relaxed);
  // When another thread has pushed first, the failed exchange writes the new head into
  // holder->next, so the retry links to the right block and the body can stay empty. Release order
  // makes the filled block visible before its address.
  while (
      !ALL_DRIVERS.compare_exchange_weak(holder->next, holder, std::memory_order_release, std::memory_order_relaxed)) {
  }
  log()->info("Plugin interface created at {}, _reserved points to self", static_cast<void*>(block));
  return reinterpret_cast<AudioServerPlugInDriverRef>(block);
}

}  // namespace kestrella_driver::plugin::factory

// Logging is optional: if it cannot be set up, the messages here are skipped and the driver is
// created all the same.
extern "C" void* kestrella_driver_create(void) {
  if (kestrella_logging::init_file_logging_sync("driver", kestrella_logging::LoggingLevel::Debug)) {
    static const auto log = kestrella_logging::logger("kestrella_driver::plugin::factory");
    log->info("kestrella_driver_create called");
    // The file really written: the day's name, or another beside it when
    // that name was taken.
    auto file = kestrella_logging::log_file_status().file;
    // Falls back to the path the log would normally have when the status names no file.
    if (file.empty()) file = kestrella_core::paths::resolve_log_file("driver");
    log->info("Logging to: {}", file.string());
  }
  return kestrella_driver::plugin::factory::create_interface();
}

extern "C" void* AudioServerPlugInFactory(CFAllocatorRef, CFUUIDRef requested_type) {
  // These lines go to the system log: the plug-in's own log file is set up
  // only by kestrella_driver_create.
  syslog(LOG_INFO, "AudioServerPlugInFactory called");
  const CFStringRef text = CFSTR(kAudioServerPlugInTypeUUIDString);
  const CFUUIDRef plugin_type = CFUUIDCreateFromString(kCFAllocatorDefault, text);
  CFRelease(text);
  // Both null tests come first because CFEqual() must not be given a null reference.
  const bool matches = requested_type != nullptr && plugin_type != nullptr && CFEqual(plugin_type, requested_type);
  // The UUID came from a Create function, so this reference is ours to release, on a mismatch as
  // well. CFRelease() does not accept null.
  if (plugin_type != nullptr) CFRelease(plugin_type);
  if (!matches) {
    syslog(LOG_INFO, "Wrong UUID requested");
    return nullptr;
  }
  syslog(LOG_INFO, "UUID check passed");
  syslog(LOG_INFO, "Calling kestrella_driver_create");
  void* driver = kestrella_driver_create();
  syslog(LOG_INFO, "Create function returned: %p", driver);
  return driver;
}
