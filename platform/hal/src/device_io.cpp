/*
 * Runs a simulated output device: one thread mixes the attached sources period by period, meters
 * the mix and appends it to a capture buffer. Callers attach and detach sources under control_,
 * while the thread reads raw pointers from the atomic slots_ and does not take that lock. owned_
 * keeps the sources alive, and cycle_seq_ tells detach() whether a cycle is using them. The thread
 * starts with the first source and stops with the last; a format change or a capture clear stops
 * it, changes the state and starts it again.
 */
#include "platform_hal/device_io.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/mach_time.h"

namespace platform::hal {

namespace {

// 512 frames at 48000 Hz give 10,666,667 ns. A rate of zero or less, or zero frames, falls back to
// about that length, so run() gets a non-zero period.
std::uint64_t period_ns(std::uint32_t frames, double rate) {
  if (rate <= 0 || frames == 0) return 10'666'666;
  return static_cast<std::uint64_t>(std::llround(double(frames) * 1e9 / rate));
}

// A length under 10 ms counts as 10 ms, so 0 seconds at 48000 Hz still yields 480 frames.
std::size_t capture_frames(double seconds, double rate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::max(seconds, 0.01) * rate)));
}

}  // namespace

// Members initialise in declaration order, so channels_, capture_seconds_ and sample_rate_ have to
// be declared ahead of capture_, mix_ and the meters. mix_ is sized for kMaxFrames, so
// set_format() needs no reallocation.
DeviceIo::DeviceIo(std::uint32_t channels, double sample_rate, std::uint32_t buffer_frames, double capture_seconds,
                   std::function<void(bool)> on_running_changed)
    : channels_(std::clamp<std::uint32_t>(channels, 1, kMaxChannels)),
      capture_seconds_(capture_seconds),
      on_running_changed_(std::move(on_running_changed)),
      sample_rate_(sample_rate > 0 ? sample_rate : 48000),
      buffer_frames_(std::clamp<std::uint32_t>(buffer_frames, 1, kMaxFrames)),
      capture_(std::make_shared<audio_util::CaptureBuffer>(channels_, std::uint32_t(std::lround(sample_rate_)),
                                                           capture_frames(capture_seconds_, sample_rate_))),
      mix_(std::size_t(kMaxFrames) * channels_),
      peak_(new std::atomic<float>[channels_]),
      rms_(new std::atomic<float>[channels_]) {
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_relaxed);
  for (std::uint32_t c = 0; c < channels_; ++c) {
    peak_[c].store(0.0f, std::memory_order_relaxed);
    rms_[c].store(0.0f, std::memory_order_relaxed);
  }
}

DeviceIo::~DeviceIo() { shutdown(); }

// Fails on null, after shutdown or when no slot is free. A source attached twice takes two slots
// and needs two detaches.
bool DeviceIo::attach(std::shared_ptr<AudioSource> source) {
  if (!source) return false;
  bool started = false;
  {
    std::lock_guard lock(control_);
    if (shut_down_) return false;
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [](const auto& slot) { return slot.load(std::memory_order_relaxed) == nullptr; });
    if (it == slots_.end()) return false;
    owned_.push_back(source);
    it->store(source.get(), std::memory_order_release);
    if (!thread_.joinable()) {
      start_thread_locked();
      started = true;
    }
  }
  // Called without control_, since the callback may lead back to running(), which takes it.
  if (started && on_running_changed_) on_running_changed_(true);
  return true;
}

bool DeviceIo::detach(const AudioSource* source) {
  std::shared_ptr<AudioSource> keep;  // released after the lock
  bool stopped = false;
  {
    std::lock_guard lock(control_);
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const auto& slot) { return slot.load(std::memory_order_relaxed) == source; });
    // A null argument would match an empty slot, hence the extra test.
    if (it == slots_.end() || source == nullptr) return false;
    it->store(nullptr, std::memory_order_release);
    // A cycle that began before the store may still render the source.
    const std::uint64_t seq = cycle_seq_.load(std::memory_order_acquire);
    // Odd means a cycle is between its two increments; a count read as 7 ends the wait once it
    // reads 8. Called from a source's render(), this would wait on its own cycle forever.
    if ((seq & 1) != 0) {
      while (cycle_seq_.load(std::memory_order_acquire) == seq && thread_.joinable()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    auto owned = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == source; });
    if (owned != owned_.end()) {
      keep = std::move(*owned);
      owned_.erase(owned);
    }
    if (owned_.empty() && thread_.joinable()) {
      stop_thread_locked();
      stopped = true;
    }
  }
  if (stopped && on_running_changed_) on_running_changed_(false);
  return true;
}

// Zero for either argument keeps the current value. The capture buffer is replaced on each call,
// so earlier audio stays only with callers that hold the old one.
void DeviceIo::set_format(double sample_rate, std::uint32_t buffer_frames) {
  std::lock_guard lock(control_);
  const bool was_running = thread_.joinable();
  if (was_running) stop_thread_locked();
  if (sample_rate > 0) sample_rate_ = sample_rate;
  if (buffer_frames > 0) buffer_frames_ = std::min(buffer_frames, kMaxFrames);
  capture_ = std::make_shared<audio_util::CaptureBuffer>(channels_, std::uint32_t(std::lround(sample_rate_)),
                                                         capture_frames(capture_seconds_, sample_rate_));
  if (was_running && !shut_down_) start_thread_locked();
}

// The thread stays alive and the sources stay attached; it only stops calling cycle().
void DeviceIo::set_paused(bool paused) { paused_.store(paused, std::memory_order_release); }

// Only the first call acts, and attach() is refused from then on. Sources are told after the join
// and outside the lock.
void DeviceIo::shutdown() {
  std::vector<std::shared_ptr<AudioSource>> sources;
  bool stopped = false;
  {
    std::lock_guard lock(control_);
    if (shut_down_) return;
    shut_down_ = true;
    for (auto& slot : slots_) slot.store(nullptr, std::memory_order_release);
    if (thread_.joinable()) {
      stop_thread_locked();
      stopped = true;
    }
    sources.swap(owned_);
  }
  for (auto& source : sources) source->detached_by_device();
  if (stopped && on_running_changed_) on_running_changed_(false);
}

bool DeviceIo::running() const {
  std::lock_guard lock(control_);
  return thread_.joinable();
}

double DeviceIo::sample_rate() const {
  std::lock_guard lock(control_);
  return sample_rate_;
}

std::uint32_t DeviceIo::buffer_frames() const {
  std::lock_guard lock(control_);
  return buffer_frames_;
}

std::shared_ptr<const audio_util::CaptureBuffer> DeviceIo::capture() const {
  std::lock_guard lock(control_);
  return capture_;
}

LevelReading DeviceIo::levels() const {
  LevelReading reading;
  reading.peak.resize(channels_);
  reading.rms.resize(channels_);
  for (std::uint32_t c = 0; c < channels_; ++c) {
    reading.peak[c] = peak_[c].load(std::memory_order_relaxed);
    reading.rms[c] = rms_[c].load(std::memory_order_relaxed);
  }
  reading.frames_played = frames_played_.load(std::memory_order_relaxed);
  reading.running = running();
  return reading;
}

void DeviceIo::clear_capture() {
  std::lock_guard lock(control_);
  const bool was_running = thread_.joinable();
  if (was_running) stop_thread_locked();
  capture_->clear();
  if (was_running && !shut_down_) start_thread_locked();
}

// The caller holds control_. The thread works from these rt_ copies, and rt_capture_ stays valid
// because capture_ is only replaced after the thread is joined.
void DeviceIo::start_thread_locked() {
  stop_.store(false, std::memory_order_relaxed);
  rt_capture_ = capture_.get();
  rt_rate_ = sample_rate_;
  rt_frames_ = buffer_frames_;
  thread_ = std::thread([this] { run(); });
}

// The caller checks joinable() first, as join() throws otherwise. Nothing the thread calls may
// wait for control_, which is held here until the thread has ended.
void DeviceIo::stop_thread_locked() {
  stop_.store(true, std::memory_order_release);
  thread_.join();
  thread_ = std::thread();
  for (std::uint32_t c = 0; c < channels_; ++c) {
    peak_[c].store(0.0f, std::memory_order_relaxed);
    rms_[c].store(0.0f, std::memory_order_relaxed);
  }
}

void DeviceIo::run() noexcept {
  pthread_setname_np(pthread_self(), "device-io");
  const std::uint32_t frames = rt_frames_;
  const double rate = rt_rate_;
  const std::uint64_t period = period_ns(frames, rate);
  std::uint64_t deadline = mach_absolute_time();
  while (!stop_.load(std::memory_order_acquire)) {
    if (paused_.load(std::memory_order_acquire)) {
      mach_wait_until(mach_absolute_time() + 2'000'000);
      deadline = mach_absolute_time();
      continue;
    }
    cycle(frames, rate);
    // Stepping from the previous deadline keeps wake-up delays from adding up.
    deadline += period;
    const std::uint64_t now = mach_absolute_time();
    // Far behind (a stalled machine): start a fresh time line instead of
    // rushing through the backlog.
    if (now > deadline + 4 * period) deadline = now;
    mach_wait_until(deadline);
  }
}

void DeviceIo::cycle(std::uint32_t frames, double rate) noexcept {
  cycle_seq_.fetch_add(1, std::memory_order_acq_rel);  // odd: sources in use
  const std::size_t samples = std::size_t(frames) * channels_;
  float* mix = mix_.data();
  std::fill(mix, mix + samples, 0.0f);
  const std::uint64_t device_frame = frames_played_.load(std::memory_order_relaxed);
  // Read before write(), so the position is that of this cycle's first frame.
  last_cycle_.store(rt_capture_->frames_written(), mach_absolute_time());
  // The sources share one buffer that is zeroed once, so each has to add to it rather than
  // overwrite it.
  for (auto& slot : slots_) {
    AudioSource* source = slot.load(std::memory_order_acquire);
    if (source != nullptr) source->render(mix, frames, channels_, rate, device_frame);
  }
  cycle_seq_.fetch_add(1, std::memory_order_acq_rel);  // even: sources free
  rt_capture_->write(mix, frames);
  // Samples 1, 0, 0, 0 give a peak of 1 and an RMS of 0.5.
  for (std::uint32_t c = 0; c < channels_; ++c) {
    float peak = 0.0f;
    double sum = 0.0;
    for (std::uint32_t f = 0; f < frames; ++f) {
      const float v = mix[std::size_t(f) * channels_ + c];
      peak = std::max(peak, std::fabs(v));
      sum += double(v) * v;
    }
    peak_[c].store(peak, std::memory_order_relaxed);
    rms_[c].store(float(std::sqrt(sum / std::max<std::uint32_t>(frames, 1))), std::memory_order_relaxed);
  }
  frames_played_.fetch_add(frames, std::memory_order_relaxed);
}

}  // namespace platform::hal
