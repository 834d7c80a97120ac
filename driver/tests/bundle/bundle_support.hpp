#pragma once
// Loads a private copy of a built plug-in bundle the way the audio server
// does, inside a private platform root, and records what the plug-in tells
// its host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "platform_plugin_host/plugin_bundle.hpp"
#include "seam/test_seam.h"

namespace driver_bundle_test {

namespace fs = std::filesystem;
using platform::plugin_host::PluginBundle;

struct Change {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  friend bool operator==(const Change&, const Change&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Change& c) {
  const auto fourcc = [](UInt32 v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return os << "{" << c.object << ", '" << fourcc(c.selector) << "', '" << fourcc(c.scope) << "'}";
}

class Changes {
 public:
  void add(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
    std::lock_guard lock(mutex_);
    for (const auto& a : addresses) seen_.push_back({object, a.mSelector, a.mScope});
  }
  std::vector<Change> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Change> seen_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A private platform root holding a copy of the bundle in its HAL folder and,
// when asked, the application bundle. Each test gets a fresh copy, so each
// test talks to a freshly loaded plug-in even when several run in one process.
class BundleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("kestrella-driver-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Library/Audio/Plug-Ins/HAL");
    fs::create_directories(root_ / "logs");
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("KESTRELLA_LOG_DIR", (root_ / "logs").c_str(), 1);
    ::setenv("KESTRELLA_SOCKET_PATH", (root_ / "kestrella.sock").c_str(), 1);
  }
  void TearDown() override {
    bundle_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path app_bundle() const { return root_ / "Applications/Kestrella.app"; }
  void install_app() { fs::create_directories(app_bundle() / "Contents/MacOS"); }

  // Copies `built` (a .driver folder in the build tree) into the HAL folder
  // and loads it.
  void load(const fs::path& built) {
    const fs::path dest = root_ / "Library/Audio/Plug-Ins/HAL" / built.filename();
    fs::copy(built, dest, fs::copy_options::recursive);
    auto loaded = PluginBundle::load(dest);
    ASSERT_TRUE(loaded) << loaded.error().message;
    bundle_ = std::move(*loaded);
  }
  OSStatus initialize() {
    return bundle_->initialize([this](AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
      changes_.add(object, addresses);
    });
  }

  static constexpr AudioObjectPropertyAddress addr(AudioObjectPropertySelector selector,
                                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
  }
  std::vector<AudioObjectID> devices() const {
    auto list = bundle_->get_array<AudioObjectID>(1, addr(kAudioPlugInPropertyDeviceList));
    EXPECT_TRUE(list);
    return list.value_or(std::vector<AudioObjectID>{});
  }

  fs::path root_;
  std::unique_ptr<PluginBundle> bundle_;
  Changes changes_;
};

// The test seam of a loaded seam bundle, or null.
inline const KestrellaDriverTestSeam* find_seam(const PluginBundle& bundle) {
  const auto exe = platform::plugin_host::bundle_executable(bundle.path());
  void* handle = exe ? dlopen(exe->c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<KestrellaDriverTestSeamFn>(dlsym(handle, KESTRELLA_DRIVER_TEST_SEAM_SYMBOL));
  dlclose(handle);  // drops only the extra reference taken here
  return fn ? fn() : nullptr;
}

}  // namespace driver_bundle_test
