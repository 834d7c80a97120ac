/*
 * Adapts channel receivers and the CoreAudio monitors to the daemon's event interfaces, so that a
 * consumer awaits recv() without knowing the source. The factory functions at the end move the
 * receiver into an adapter and return it as an interface pointer. The volume and format adapters
 * also share ownership of a monitor: events come in through the receiver, while device switches go
 * out through the monitor.
 */
#include "kestrella_daemon/monitor_traits.hpp"

namespace kestrella_daemon::monitor_traits {

namespace {

// One body serves the three device-event interfaces; the factory chooses the interface through the
// template argument.
template <typename Interface>
class ChannelDeviceEvents final : public Interface {
 public:
  explicit ChannelDeviceEvents(DeviceIdReceiver receiver) : receiver_(std::move(receiver)) {}
  asio::awaitable<std::optional<std::uint32_t>> recv() override {
    auto value = co_await receiver_.recv();
    // An empty result is passed on as empty and must be tested before the value is read.
    if (!value) co_return std::nullopt;
    co_return static_cast<std::uint32_t>(*value);
  }

 private:
  DeviceIdReceiver receiver_;
};

// Holding the shared_ptr keeps the monitor alive for as long as the adapter exists, so the
// forwarded calls need no lifetime check.
class MonitorVolumeEvents final : public VolumeEvents {
 public:
  MonitorVolumeEvents(coreaudio_utils::volume_monitor::VolumeEventReceiver receiver,
                      std::shared_ptr<coreaudio_utils::volume_monitor::VolumeMonitor> monitor)
      : receiver_(std::move(receiver)), monitor_(std::move(monitor)) {}
  asio::awaitable<std::optional<VolumeEvent>> recv() override { co_return co_await receiver_.recv(); }
  std::expected<void, std::string> switch_device(std::optional<std::uint32_t> device, bool is_bluetooth) override {
    return monitor_->switch_device(device, is_bluetooth);
  }
  void suppress_next_change(std::uint64_t ms) override { monitor_->suppress_next_change(ms); }

 private:
  coreaudio_utils::volume_monitor::VolumeEventReceiver receiver_;
  std::shared_ptr<coreaudio_utils::volume_monitor::VolumeMonitor> monitor_;
};

class MonitorFormatEvents final : public FormatEvents {
 public:
  MonitorFormatEvents(coreaudio_utils::format_monitor::FormatEventReceiver receiver,
                      std::shared_ptr<coreaudio_utils::format_monitor::FormatMonitor> monitor)
      : receiver_(std::move(receiver)), monitor_(std::move(monitor)) {}
  asio::awaitable<std::optional<FormatEvent>> recv() override {
    auto value = co_await receiver_.recv();
    if (!value) co_return std::nullopt;
    // The first member is cast to the 32 bits the interface uses; the second is handed on
    // unchanged.
    co_return FormatEvent{static_cast<std::uint32_t>(value->first), value->second};
  }
  std::expected<void, std::string> switch_device(std::optional<std::uint32_t> device) override {
    return monitor_->switch_device(device);
  }

 private:
  coreaudio_utils::format_monitor::FormatEventReceiver receiver_;
  std::shared_ptr<coreaudio_utils::format_monitor::FormatMonitor> monitor_;
};

}  // namespace

// Takes over the receiver, so the caller must read further events through the returned object,
// which it alone owns.
std::unique_ptr<DefaultDeviceEvents> default_device_events(DeviceIdReceiver receiver) {
  return std::make_unique<ChannelDeviceEvents<DefaultDeviceEvents>>(std::move(receiver));
}
std::unique_ptr<DeviceAddedEvents> device_added_events(DeviceIdReceiver receiver) {
  return std::make_unique<ChannelDeviceEvents<DeviceAddedEvents>>(std::move(receiver));
}
std::unique_ptr<DeviceRemovedEvents> device_removed_events(DeviceIdReceiver receiver) {
  return std::make_unique<ChannelDeviceEvents<DeviceRemovedEvents>>(std::move(receiver));
}
// Receiver and monitor must be a matching pair. Nothing here checks that, and switch_device acts
// on the monitor alone.
std::unique_ptr<VolumeEvents> volume_events(coreaudio_utils::volume_monitor::VolumeEventReceiver receiver,
                                            std::shared_ptr<coreaudio_utils::volume_monitor::VolumeMonitor> monitor) {
  return std::make_unique<MonitorVolumeEvents>(std::move(receiver), std::move(monitor));
}
std::unique_ptr<FormatEvents> format_events(coreaudio_utils::format_monitor::FormatEventReceiver receiver,
                                            std::shared_ptr<coreaudio_utils::format_monitor::FormatMonitor> monitor) {
  return std::make_unique<MonitorFormatEvents>(std::move(receiver), std::move(monitor));
}

}  // namespace kestrella_daemon::monitor_traits
