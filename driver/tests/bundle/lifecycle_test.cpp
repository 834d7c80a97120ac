// The plug-in as the audio server sees it: the built bundle, loaded from a
// HAL folder, never linked.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_support.hpp"
#include "kestrella_testing/build_tree.hpp"

namespace {

using namespace driver_bundle_test;

constexpr OSStatus BAD_OBJECT = kAudioHardwareBadObjectError;

// Adds nothing to the base fixture: each test decides whether to call install_app before load and
// initialize, because the presence of the application folder decides whether the device is
// published.
class Lifecycle : public BundleFixture {};

// Runs without initialize, so the factory and interface queries have to work on a bundle that is
// merely loaded.
TEST_F(Lifecycle, FactoryAnswersOnlyThePlugInType) {
  load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
  EXPECT_TRUE(bundle_->factory_accepts(kAudioServerPlugInTypeUUIDString));
  EXPECT_FALSE(bundle_->factory_accepts("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(bundle_->factory_accepts(kAudioServerPlugInDriverInterfaceUUIDString));
  // Any interface is answered with the driver itself.
  EXPECT_EQ(bundle_->query_interface(kIUnknownUUIDString), 0);
  EXPECT_EQ(bundle_->query_interface("12345678-0000-0000-0000-000000000000"), 0);
}

TEST_F(Lifecycle, WithoutTheApplicationNoDeviceAppears) {
  load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
  EXPECT_EQ(initialize(), 0);
  EXPECT_TRUE(devices().empty());
  // The fallback of 99 keeps a failed query from passing as an empty list, which has size 0.
  EXPECT_EQ(bundle_->property_size(1, addr(kAudioPlugInPropertyDeviceList)).value_or(99), 0u);
  EXPECT_FALSE(bundle_->has_property(2, addr(kAudioObjectPropertyName)));
  EXPECT_EQ(bundle_->get_string(2, addr(kAudioObjectPropertyName)).error(), BAD_OBJECT);
  // Device object 2 is withheld, yet the volume control, object 5, still answers with full volume.
  EXPECT_EQ(bundle_->get<Float32>(5, addr(kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeOutput)),
            1.0f);
  EXPECT_TRUE(changes_.take().empty());
  // A second Initialize changes nothing.
  EXPECT_EQ(initialize(), 0);
  EXPECT_TRUE(devices().empty());
}

TEST_F(Lifecycle, WithTheApplicationTheDeviceAppears) {
  install_app();
  load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
  EXPECT_EQ(initialize(), 0);
  // There is no wait here: initialize must have announced the device list of object 1, the plug-in
  // itself, exactly once before it returns.
  EXPECT_EQ(changes_.take(), (std::vector<Change>{{1, FourCC("dev#"), FourCC("glob")}}));
  EXPECT_EQ(devices(), std::vector<AudioObjectID>{2});
  EXPECT_EQ(bundle_->get_string(2, addr(kAudioObjectPropertyName)), "Kestrella");
  EXPECT_EQ(bundle_->get_string(2, addr(kAudioDevicePropertyDeviceUID)), "io.kestrella.device");
  EXPECT_EQ(bundle_->get_string(2, addr(kAudioObjectPropertyModelName)), "Kestrella Virtual Audio Device");
  EXPECT_EQ(bundle_->get_string(1, addr(kAudioPlugInPropertyBundleID)), "io.kestrella.driver");
  EXPECT_EQ(bundle_->get<UInt32>(2, addr(kAudioDevicePropertyDeviceIsAlive)), 1u);
  EXPECT_EQ(bundle_->get<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate)), 48000.0);
  EXPECT_EQ(bundle_->get_array<AudioObjectID>(2, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)),
            std::vector<AudioObjectID>{4});

  // UID translation takes a string reference as its qualifier.
  const CFStringRef uid = CFSTR("io.kestrella.device");
  AudioObjectID translated = 0;
  UInt32 size = sizeof translated;
  // The qualifier is the bytes of the CFStringRef pointer itself, not the characters of the UID,
  // hence the span over the variable uid.
  EXPECT_EQ(bundle_->get_property(1, addr(kAudioPlugInPropertyTranslateUIDToDevice), &translated, size,
                                  std::as_bytes(std::span(&uid, 1))),
            0);
  EXPECT_EQ(translated, 2u);
  CFRelease(uid);
  const CFStringRef other = CFSTR("io.example.other");
  EXPECT_EQ(bundle_->get_property(1, addr(kAudioPlugInPropertyTranslateUIDToDevice), &translated, size,
                                  std::as_bytes(std::span(&other, 1))),
            BAD_OBJECT);
  CFRelease(other);
  // The log file went to the log folder of the environment.
  EXPECT_TRUE(wait_until([&] { return !fs::is_empty(root_ / "logs"); }));
}

// The plug-in's first lines say where it logs: the file it writes, which
// carries the day in its name, is the one named.
TEST_F(Lifecycle, TheLogNamesTheFileItIsWrittenTo) {
  // Neither initialize nor a wait comes before the folder is listed, so the log file must exist,
  // with its first lines readable, by the time load returns.
  load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root_ / "logs")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string named;
  // Stops at the first line that yields a name or at the end of the file, which leaves named empty
  // for the check below.
  for (std::string line; named.empty() && std::getline(in, line);) {
    const std::string marker = "Logging to: ";
    // Keeps what follows the marker, whatever precedes it: for "x Logging to: /a.log" the marker
    // is found at 2 and is 12 long, so the path starts at index 14.
    if (const auto at = line.find(marker); at != std::string::npos) named = line.substr(at + marker.size());
  }
  ASSERT_FALSE(named.empty()) << "no \"Logging to: \" line in " << files[0];
  EXPECT_EQ(fs::path(named), files[0]);
  EXPECT_TRUE(fs::exists(named)) << named;
}

TEST_F(Lifecycle, DeletingTheApplicationRemovesTheDevice) {
  install_app();
  load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
  ASSERT_EQ(initialize(), 0);
  ASSERT_EQ(devices(), std::vector<AudioObjectID>{2});
  // Drops the announcement made by initialize; otherwise the wait below would end at once without
  // any removal having been noticed.
  changes_.take();

  fs::remove_all(app_bundle());
  // The plug-in has to notice the deletion unprompted, so the test polls the change record instead
  // of calling into the bundle.
  ASSERT_TRUE(wait_until([&] { return changes_.size() > 0; }));
  EXPECT_EQ(changes_.take(), (std::vector<Change>{{1, FourCC("dev#"), FourCC("glob")}}));
  EXPECT_TRUE(devices().empty());
  EXPECT_EQ(bundle_->get<UInt32>(2, addr(kAudioDevicePropertyDeviceIsAlive)).error(), BAD_OBJECT);

  // A device the server creates afterwards reports itself not alive.
  AudioObjectID device = 0;
  // Creation succeeds and reuses id 2 even though the application is gone, so the object exists
  // again but answers 0 for being alive instead of failing as it did above.
  ASSERT_EQ(bundle_->create_device(nullptr, nullptr, device), 0);
  EXPECT_EQ(device, 2u);
  EXPECT_EQ(bundle_->get<UInt32>(2, addr(kAudioDevicePropertyDeviceIsAlive)), 0u);
}

TEST_F(Lifecycle, UnsupportedOperationsChangeNothing) {
  install_app();
  load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
  ASSERT_EQ(initialize(), 0);
  EXPECT_EQ(bundle_->destroy_device(2), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(bundle_->perform_device_configuration_change(2, 0, nullptr), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(bundle_->abort_device_configuration_change(2, 0, nullptr), kAudioHardwareUnsupportedOperationError);
  // The refused destroy must leave device 2 published.
  EXPECT_EQ(devices(), std::vector<AudioObjectID>{2});
}

}  // namespace
