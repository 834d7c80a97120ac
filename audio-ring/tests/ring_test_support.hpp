/*
 * Gives the ring's tests a private object name, a second view of the object's bytes and a record
 * of what the library logs. A test makes a ShmName, creates or attaches a ring under it, and can
 * then open a RawMapping on the same name to check header words and samples by byte offset,
 * without the ring's own accessors. ShmName, RawMapping and LogCapture are scope guards, so
 * declaration order matters: a name declared first outlives the rings and mappings that use it.
 * LogCapture alters the library's loggers while it lives and restores them at the end.
 */
#pragma once
// Helpers shared by the ring's tests: unique object names, an independent
// raw mapping of an object (as another process would see it) and a capture
// of the library's log lines.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "audio_ring/buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace audio_ring_test {

// A name no other test process uses; removed again when the guard goes.
class ShmName {
 public:
  explicit ShmName(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    // The pid keeps test processes running at once apart, the counter keeps guards within one
    // process apart: with pid 4321, the first two guards tagged "attach" end in attach_4321_0 and
    // attach_4321_1.
    name_ = fmt::format("/kestrella_ring_test_{}_{}_{}", tag, ::getpid(), counter++);
  }
  ~ShmName() { ::shm_unlink(name_.c_str()); }
  ShmName(const ShmName&) = delete;
  ShmName& operator=(const ShmName&) = delete;

  [[nodiscard]] const std::string& str() const { return name_; }
  operator std::string_view() const { return name_; }  // NOLINT: used as a name

 private:
  std::string name_;
};

inline bool shm_exists(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A second, independent mapping of an existing object.
class RawMapping {
 public:
  explicit RawMapping(const std::string& name) {
    fd_ = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd_ < 0) return;
    struct stat status {};
    ::fstat(fd_, &status);
    length_ = static_cast<std::size_t>(status.st_size);
    void* address = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    // MAP_FAILED is not a null pointer, so it must not reach bytes_: ok() and the destructor take
    // null to mean that nothing is mapped. A failed open above leaves the same state.
    if (address != MAP_FAILED) bytes_ = static_cast<std::byte*>(address);
  }
  ~RawMapping() {
    if (bytes_ != nullptr) ::munmap(bytes_, length_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawMapping(const RawMapping&) = delete;
  RawMapping& operator=(const RawMapping&) = delete;

  [[nodiscard]] bool ok() const { return bytes_ != nullptr; }
  [[nodiscard]] std::size_t length() const { return length_; }
  [[nodiscard]] std::byte* bytes() const { return bytes_; }

  template <class T>
  [[nodiscard]] T get(std::size_t offset) const {
    T value;
    // Copying bytes works at any offset, aligned or not. The caller must keep offset + sizeof(T)
    // within length() and check ok() first.
    std::memcpy(&value, bytes_ + offset, sizeof value);
    return value;
  }
  template <class T>
  void put(std::size_t offset, T value) {
    std::memcpy(bytes_ + offset, &value, sizeof value);
  }
  [[nodiscard]] float sample(std::size_t slot) const {
    // Samples start right after the header: slot 3 is read at byte 192 + 3 * 4 = 204.
    return get<float>(audio_ring::buffer::kHeaderSize + slot * sizeof(float));
  }
  [[nodiscard]] audio_ring::buffer::RingBufferHeader& header() const {
    return *reinterpret_cast<audio_ring::buffer::RingBufferHeader*>(bytes_);
  }

 private:
  int fd_ = -1;
  std::size_t length_ = 0;
  std::byte* bytes_ = nullptr;
};

// Collects what the ring library logs, at every level, while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    for (const char* target : {"audio_ring::buffer", "audio_ring::shm"}) {
      auto logger = kestrella_logging::logger(target);
      // The level is saved before trace replaces it, so the destructor can put it back.
      loggers_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      auto& sinks = logger->sinks();
      // Removes this capture's own sink by pointer and leaves the logger's other sinks in place.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  [[nodiscard]] std::size_t count() const { return lines().size(); }
  [[nodiscard]] bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink's own mutex is not reachable from LogCapture, so lines() and sink_it_() share this
    // second one.
    std::mutex lines_mutex;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(fmt::format("[{}] [{}] {}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string_view(spdlog::level::to_string_view(msg.level).data(),
                                                      spdlog::level::to_string_view(msg.level).size()),
                                     std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

// 0, 1, 2, ... as samples; exact in f32 up to 2^24.
inline std::vector<float> counting(std::size_t count, std::size_t first = 0) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(first + i);
  return samples;
}

}  // namespace audio_ring_test
