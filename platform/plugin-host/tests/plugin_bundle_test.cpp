/*
 * Exercises the loading of an audio server plug-in bundle and the calls made through it, using the
 * built pass-through driver as the real subject. One path goes from load through the factory and
 * interface queries; another initializes the driver with a change callback, then reads, translates
 * and sets properties and checks which status comes back. The last test builds broken bundles on
 * disk and matches each to its error code. The device's sample rate is state the property test
 * changes, so it sets 48000 again after each series of changes.
 */
#include "platform_plugin_host/plugin_bundle.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_testing/build_tree.hpp"
#include "platform/core_foundation.h"

namespace ph = platform::plugin_host;
namespace fs = std::filesystem;

namespace {

// These ids are the driver's own choice; the device list and output stream list checks below fail
// if it numbers its objects differently.
constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kStream = 3;

AudioObjectPropertyAddress addr(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// A fatal assertion can't be used in a function that returns a value, so a failed load is recorded
// here and null is returned. Callers must ASSERT on the result before using it.
std::unique_ptr<ph::PluginBundle> load_passthrough() {
  auto bundle = ph::PluginBundle::load(kestrella_testing::build_tree_path(PLATFORM_PASSTHROUGH_DRIVER_DIR));
  if (!bundle) ADD_FAILURE() << bundle.error().message;
  return bundle ? std::move(*bundle) : nullptr;
}

}  // namespace

TEST(PlatformPluginBundle, FactoryAnswersOnlyThePlugInTypeAndQueryInterfaceOnlyKnownInterfaces) {
  auto bundle = load_passthrough();
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->factory_accepts(kAudioServerPlugInTypeUUIDString));
  EXPECT_FALSE(bundle->factory_accepts("00000000-1111-2222-3333-444444444444"));
  // A well-formed UUID the driver does know, but as an interface rather than a type, so the
  // factory must tell the two apart.
  EXPECT_FALSE(bundle->factory_accepts(kAudioServerPlugInDriverInterfaceUUIDString));
  EXPECT_FALSE(bundle->factory_accepts("not a uuid"));
  EXPECT_EQ(bundle->query_interface(kAudioServerPlugInDriverInterfaceUUIDString), S_OK);
  EXPECT_EQ(bundle->query_interface(kIUnknownUUIDString), S_OK);
  EXPECT_EQ(bundle->query_interface("00000000-1111-2222-3333-444444444444"), E_NOINTERFACE);
}

TEST(PlatformPluginBundle, InitializesAndReadsAndWritesPropertiesThroughTheDriverTable) {
  auto bundle = load_passthrough();
  ASSERT_TRUE(bundle);
  // Guards the list because the callback may arrive on a thread other than the test's.
  std::mutex mutex;
  std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> changes;
  ASSERT_EQ(bundle->initialize([&](AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
    std::lock_guard lock(mutex);
    for (const auto& a : addresses) changes.emplace_back(object, a.mSelector);
  }),
            kAudioHardwareNoError);

  EXPECT_EQ(bundle->get<AudioClassID>(ph::kPlugInObjectID, addr(kAudioObjectPropertyClass)), kAudioPlugInClassID);
  EXPECT_EQ(bundle->get_array<AudioObjectID>(ph::kPlugInObjectID, addr(kAudioPlugInPropertyDeviceList)),
            std::vector<AudioObjectID>{kDevice});
  EXPECT_EQ(bundle->get_string(kDevice, addr(kAudioDevicePropertyDeviceUID)), "platform.passthrough");
  EXPECT_EQ(bundle->get_string(kDevice, addr(kAudioObjectPropertyName)), "PassThrough");
  EXPECT_EQ(
      bundle->get_array<AudioObjectID>(kDevice, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)),
      std::vector<AudioObjectID>{kStream});
  // No input streams must come back as a successful empty list, not as an error.
  EXPECT_EQ(
      bundle->get_array<AudioObjectID>(kDevice, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)),
      std::vector<AudioObjectID>{});
  auto format = bundle->get<AudioStreamBasicDescription>(kStream, addr(kAudioStreamPropertyVirtualFormat));
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mChannelsPerFrame, 2u);
  EXPECT_EQ(format->mFormatFlags, kAudioFormatFlagsNativeFloatPacked);

  // UID translation reads the qualifier.
  CFStringRef uid = CFStringCreateWithCString(nullptr, "platform.passthrough", kCFStringEncodingUTF8);
  // Starts at 0, an id that differs from kDevice, so the check below passes only if the call wrote
  // the answer.
  AudioObjectID found = 0;
  UInt32 size = sizeof(found);
  // The qualifier is the bytes of the CFStringRef variable itself, that is the pointer, not the
  // characters of the UID. The string therefore has to stay alive until the call returns.
  EXPECT_EQ(bundle->get_property(ph::kPlugInObjectID, addr(kAudioPlugInPropertyTranslateUIDToDevice), &found, size,
                                 std::as_bytes(std::span(&uid, 1))),
            kAudioHardwareNoError);
  EXPECT_EQ(found, kDevice);
  CFRelease(uid);

  // Errors come back as the plug-in's status.
  EXPECT_TRUE(bundle->has_property(kDevice, addr(kAudioDevicePropertyNominalSampleRate)));
  // The trailing space makes up the fourth character of the selector code.
  EXPECT_FALSE(bundle->has_property(kDevice, addr(FourCC("foo "))));
  EXPECT_EQ(bundle->get<UInt32>(kDevice, addr(FourCC("foo "))).error(), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(bundle->get<UInt32>(99, addr(kAudioObjectPropertyClass)).error(), kAudioHardwareBadObjectError);
  // The class property exists, but its value is a four-byte AudioClassID, so asking for two bytes
  // must fail on size.
  EXPECT_EQ(bundle->get<UInt16>(kDevice, addr(kAudioObjectPropertyClass)).error(), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(bundle->is_property_settable(kDevice, addr(kAudioDevicePropertyNominalSampleRate)), true);
  EXPECT_EQ(bundle->is_property_settable(kDevice, addr(kAudioObjectPropertyName)), false);
  EXPECT_EQ(bundle->is_property_settable(kDevice, addr(FourCC("foo "))).error(), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(bundle->destroy_device(kDevice), kAudioHardwareUnsupportedOperationError);

  // A rate change reaches the plug-in, which announces it through the host.
  EXPECT_EQ(bundle->set(kDevice, addr(kAudioDevicePropertyNominalSampleRate), Float64(12345)),
            kAudioDeviceUnsupportedFormatError);
  ASSERT_EQ(bundle->set(kDevice, addr(kAudioDevicePropertyNominalSampleRate), Float64(44100)), kAudioHardwareNoError);
  EXPECT_EQ(bundle->get<Float64>(kDevice, addr(kAudioDevicePropertyNominalSampleRate)), 44100.0);
  ASSERT_EQ(bundle->set(kDevice, addr(kAudioDevicePropertyNominalSampleRate), Float64(48000)), kAudioHardwareNoError);
  {
    // The inner scope releases the lock before the bundle is destroyed; the callback takes the
    // same mutex and would block if called while it was held.
    std::lock_guard lock(mutex);
    const std::pair<AudioObjectID, AudioObjectPropertySelector> rate_change{kDevice,
                                                                            kAudioDevicePropertyNominalSampleRate};
    // Exactly two: the sets to 44100 and 48000. The refused 12345 must not have announced
    // anything.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), rate_change), 2);
  }

  // After the bundle object is gone the plug-in may still call the host;
  // that is accepted and goes nowhere.
  bundle.reset();
  auto again = load_passthrough();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->set(kDevice, addr(kAudioDevicePropertyNominalSampleRate), Float64(96000)), kAudioHardwareNoError);
  EXPECT_EQ(again->set(kDevice, addr(kAudioDevicePropertyNominalSampleRate), Float64(48000)), kAudioHardwareNoError);
}

TEST(PlatformPluginBundle, LoadFailuresSayWhy) {
  // The process id keeps test processes running at the same time out of each other's directories,
  // and clearing first drops leftovers from a run that had the same id.
  const fs::path root = fs::temp_directory_path() / ("h5_bundles_" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Creates the bundle's directories and Info.plist but no executable. The temporary stream closes
  // at the end of its statement, so the plist is complete on disk before anything loads it.
  auto make_bundle = [&](const std::string& name, const std::string& plist) {
    const fs::path b = root / name;
    fs::create_directories(b / "Contents" / "MacOS");
    std::ofstream(b / "Contents" / "Info.plist") << plist;
    return b;
  };
  // The newline and tab between key and string make the reader cope with whitespace there.
  auto plist_for = [](const std::string& exe) {
    return "<plist><dict>\n<key>CFBundleExecutable</key>\n\t<string>" + exe + "</string>\n</dict></plist>\n";
  };
  const fs::path no_symbol = make_bundle("NoFactory.driver", plist_for("NoFactory"));
  // The link gives the bundle a library that opens but has no factory, which gets this case past
  // the dlopen stage.
  fs::create_symlink(kestrella_testing::build_tree_path(NOT_A_PLUGIN_PATH),
                     no_symbol / "Contents" / "MacOS" / "NoFactory");

  struct Case {
    fs::path bundle;
    ph::BundleErrorCode code;
  };
  // The cases fail at successively later stages: no directory, unusable plist, no binary, no
  // factory. NoBinary shows that a missing file gives dlopen_failed, so bad_info_plist for Escape
  // and Empty means the name itself was refused before any attempt to open it.
  const std::vector<Case> cases = {
      {root / "Missing.driver", ph::BundleErrorCode::not_a_bundle},
      {make_bundle("NoKey.driver", "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>"),
       ph::BundleErrorCode::bad_info_plist},
      {make_bundle("Escape.driver", plist_for("../../../../bin/sh")), ph::BundleErrorCode::bad_info_plist},
      {make_bundle("Empty.driver", plist_for("")), ph::BundleErrorCode::bad_info_plist},
      {make_bundle("NoBinary.driver", plist_for("Nothing")), ph::BundleErrorCode::dlopen_failed},
      {no_symbol, ph::BundleErrorCode::no_factory},
  };
  for (const auto& c : cases) {
    auto r = ph::PluginBundle::load(c.bundle);
    ASSERT_FALSE(r) << c.bundle;
    EXPECT_EQ(r.error().code, c.code) << c.bundle << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  auto exe = ph::bundle_executable(kestrella_testing::build_tree_path(PLATFORM_PASSTHROUGH_DRIVER_DIR));
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::path(kestrella_testing::build_tree_path(PLATFORM_PASSTHROUGH_DRIVER_DIR)) / "Contents" / "MacOS" /
                      "PassThrough");
  fs::remove_all(root);
}
