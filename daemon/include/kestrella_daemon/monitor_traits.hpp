#pragma once
// One small interface in front of each of the five device event sources, so
// that the device manager depends on "the next event" (and, for the two
// per-device monitors, on moving their listeners) and never on the concrete
// monitors; tests hand in fakes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "coreaudio_utils/device_monitor.hpp"
#include "coreaudio_utils/format_monitor.hpp"
#include "coreaudio_utils/volume_monitor.hpp"

namespace kestrella_daemon::monitor_traits {

using VolumeEvent = coreaudio_utils::volume_monitor::VolumeEvent;
using FormatEvent = std::pair<std::uint32_t, double>;

class DefaultDeviceEvents {
 public:
  virtual ~DefaultDeviceEvents() = default;
  // The next new default output device, or none once the source is closed and drained.
  virtual asio::awaitable<std::optional<std::uint32_t>> recv() = 0;
};

class DeviceAddedEvents {
 public:
  virtual ~DeviceAddedEvents() = default;
  virtual asio::awaitable<std::optional<std::uint32_t>> recv() = 0;
};

class DeviceRemovedEvents {
 public:
  virtual ~DeviceRemovedEvents() = default;
  virtual asio::awaitable<std::optional<std::uint32_t>> recv() = 0;
};

class VolumeEvents {
 public:
  virtual ~VolumeEvents() = default;
  virtual asio::awaitable<std::optional<VolumeEvent>> recv() = 0;
  virtual std::expected<void, std::string> switch_device(std::optional<std::uint32_t> device, bool is_bluetooth) = 0;
  virtual void suppress_next_change(std::uint64_t ms) = 0;
};

class FormatEvents {
 public:
  virtual ~FormatEvents() = default;
  virtual asio::awaitable<std::optional<FormatEvent>> recv() = 0;
  virtual std::expected<void, std::string> switch_device(std::optional<std::uint32_t> device) = 0;
};

// Production sources over the monitors' channels.
using DeviceIdReceiver = coreaudio_utils::device_monitor::DeviceIdReceiver;

std::unique_ptr<DefaultDeviceEvents> default_device_events(DeviceIdReceiver receiver);
std::unique_ptr<DeviceAddedEvents> device_added_events(DeviceIdReceiver receiver);
std::unique_ptr<DeviceRemovedEvents> device_removed_events(DeviceIdReceiver receiver);
std::unique_ptr<VolumeEvents> volume_events(coreaudio_utils::volume_monitor::VolumeEventReceiver receiver,
                                            std::shared_ptr<coreaudio_utils::volume_monitor::VolumeMonitor> monitor);
std::unique_ptr<FormatEvents> format_events(coreaudio_utils::format_monitor::FormatEventReceiver receiver,
                                            std::shared_ptr<coreaudio_utils::format_monitor::FormatMonitor> monitor);

// The five, in the order the device manager takes them.
struct EventSources {
  std::unique_ptr<DefaultDeviceEvents> default_device;
  std::unique_ptr<DeviceAddedEvents> device_added;
  std::unique_ptr<DeviceRemovedEvents> device_removed;
  std::unique_ptr<VolumeEvents> volume;
  std::unique_ptr<FormatEvents> format;
};

}  // namespace kestrella_daemon::monitor_traits
