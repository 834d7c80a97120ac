// The audio host killed and started again in the same tree, as the system
// restarts its audio server: what the server keeps (the default output
// device, each device's volume and mute) is back, and the listeners of a
// process that used it hear the restarted server without asking it first.

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <mutex>

#include "host_fixture.hpp"
#include "kestrella_testing/other_user.hpp"

namespace {

using namespace host_test;
using namespace platform_test;

const std::filesystem::path kSettings = "Library/Preferences/Audio/audio-host.json";

class HostRestart : public HostTest {
 protected:
  void crash_and_restart(const std::string& config = "") {
    control.reset();
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    ASSERT_TRUE(host.wait(10s).has_value() || !host.running());
    start_host(config);
  }
  Json device(const std::string& uid) {
    const Json list = ctl_json({"list"});
    for (const auto& d : list["devices"]) {
      if (d.value("uid", std::string()) == uid) return d;
    }
    return Json::object();
  }
  std::string default_uid() { return ctl_json({"status"}).value("default_output_uid", std::string()); }
  // What the host has written so far (it writes after each change, on its
  // own thread: a test waits for a change to be on file before the crash).
  Json saved() {
    const Json settings = Json::parse(std::ifstream(root / kSettings), nullptr, false);
    return settings.is_object() ? settings : Json::object();
  }
  std::string saved_default() {
    const Json settings = saved();
    const auto found = settings.find("default_output");
    return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string();
  }
  // One device's number on file; -1 when it is not (yet) a number there.
  double saved_number(const std::string& uid, const std::string& key) {
    const Json settings = saved();
    const auto devices = settings.find("devices");
    if (devices == settings.end() || !devices->is_object() || !devices->contains(uid)) return -1;
    const Json& entry = (*devices)[uid];
    if (!entry.is_object() || !entry.contains(key) || !entry[key].is_number()) return -1;
    return entry[key].get<double>();
  }
};

TEST_F(HostRestart, DefaultDeviceVolumesAndMutesSurviveACrash) {
  start_host();
  EXPECT_EQ(ctl({"default", "USB-DAC-0001"}).first, 0);
  EXPECT_EQ(ctl({"volume", "BuiltInSpeakerDevice", "0.45"}).first, 0);
  EXPECT_EQ(ctl({"mute", "BuiltInSpeakerDevice", "on"}).first, 0);
  EXPECT_EQ(ctl({"volume", "USB-DAC-0001", "0.3", "--element", "2"}).first, 0);
  EXPECT_EQ(ctl({"mute", "USB-DAC-0001", "on", "--element", "1"}).first, 0);
  EXPECT_EQ(ctl({"volume", "BT-HEADPHONES-01", "0.2", "--virtual"}).first, 0);
  ASSERT_TRUE(
      eventually([&] { return std::abs(saved_number("BT-HEADPHONES-01", "virtual_main_volume") - 0.2) < 1e-6; }));

  crash_and_restart();
  EXPECT_EQ(default_uid(), "USB-DAC-0001");
  const Json speakers = device("BuiltInSpeakerDevice");
  EXPECT_NEAR(speakers.value("master_volume", -1.0), 0.45, 1e-6);
  EXPECT_TRUE(speakers.value("master_mute", false));
  const Json dac = device("USB-DAC-0001");
  EXPECT_EQ(dac["channel_volumes"], Json::parse("[0.5, 0.30000001192092896]"));
  EXPECT_EQ(dac["channel_mutes"], Json::parse("[true, false]"));
  EXPECT_NEAR(device("BT-HEADPHONES-01").value("virtual_main_volume", -1.0), 0.2, 1e-6);
  // A file that only a whole write leaves: no temporary beside it.
  for (const auto& entry : std::filesystem::directory_iterator((root / kSettings).parent_path())) {
    EXPECT_EQ(entry.path().filename(), kSettings.filename());
  }
}

// What the file may hold that the host cannot use costs only itself: the
// machine starts as configured where the file does not say otherwise, and
// the next change writes a good file again.
TEST_F(HostRestart, WhatCannotBeUsedIsLeftAsConfigured) {
  struct Case {
    const char* what;
    std::string text;
    const char* default_uid;
    double speaker_volume;
  };
  const Case cases[] = {
      {"not JSON", "{\"default_output\": \"USB-DAC-0", "BuiltInSpeakerDevice", 0.75},
      {"not an object", "[1, 2, 3]", "BuiltInSpeakerDevice", 0.75},
      {"wrong types", R"({"default_output": 7, "devices": {"BuiltInSpeakerDevice": {"volume": "loud", "mute": 1}}})",
       "BuiltInSpeakerDevice", 0.75},
      {"one good value among bad ones",
       R"({"default_output": "no-such-device", "devices": {"BuiltInSpeakerDevice": {"volume": 0.25, "mute": "yes"},
          "USB-DAC-0001": {"channel_volumes": ["x"]}}})",
       "BuiltInSpeakerDevice", 0.25},
      {"out of range", R"({"devices": {"BuiltInSpeakerDevice": {"volume": 7.5}}})", "BuiltInSpeakerDevice", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories((root / kSettings).parent_path());
    std::ofstream(root / kSettings) << c.text;
    start_host();
    EXPECT_EQ(default_uid(), c.default_uid);
    EXPECT_NEAR(device("BuiltInSpeakerDevice").value("master_volume", -1.0), c.speaker_volume, 1e-6);
    EXPECT_FALSE(device("BuiltInSpeakerDevice").value("master_mute", true));
    EXPECT_EQ(ctl({"volume", "BuiltInSpeakerDevice", "0.6"}).first, 0);
    EXPECT_TRUE(eventually([&] { return std::abs(saved_number("BuiltInSpeakerDevice", "volume") - 0.6) < 1e-6; }));
    control.reset();
    EXPECT_EQ(host.stop(), 0);
    std::filesystem::remove(root / kSettings);
  }
}

// The server's settings are for everyone to read and only its own to
// change: the folders it makes are 0755 under any umask, and what stands at
// the file's place without being a regular file of root's (a FIFO that
// would hang the start, a link, another user's file) is not read: the
// server starts as configured and its next change replaces it.
TEST_F(HostRestart, SettingsFoldersAreNotOpenToOthersAndAPlantedFileIsIgnored) {
  const mode_t before = ::umask(0);
  start_host();
  EXPECT_EQ(ctl({"volume", "BuiltInSpeakerDevice", "0.6"}).first, 0);
  EXPECT_TRUE(eventually([&] { return std::abs(saved_number("BuiltInSpeakerDevice", "volume") - 0.6) < 1e-6; }));
  ::umask(before);
  for (const char* folder : {"Library", "Library/Preferences", "Library/Preferences/Audio"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  control.reset();
  EXPECT_EQ(host.stop(), 0);

  const std::string wanted =
      R"({"default_output": "USB-DAC-0001", "devices": {"BuiltInSpeakerDevice": {"volume": 0.2}}})";
  const std::filesystem::path file = root / kSettings;
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool needs_root;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, false},
      {"a link to a good file",
       [&] {
         std::ofstream(root / "elsewhere.json") << wanted;
         std::filesystem::create_symlink(root / "elsewhere.json", file);
       },
       false},
      {"another user's file",
       [&] {
         std::ofstream(file) << wanted;
         ASSERT_EQ(::chown(file.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    std::filesystem::remove(file);
    c.plant();
    if (HasFatalFailure()) return;
    start_host();
    if (HasFatalFailure()) return;
    EXPECT_EQ(default_uid(), "BuiltInSpeakerDevice");
    EXPECT_NEAR(device("BuiltInSpeakerDevice").value("master_volume", -1.0), 0.75, 1e-6);
    EXPECT_EQ(ctl({"volume", "BuiltInSpeakerDevice", "0.6"}).first, 0);
    EXPECT_TRUE(eventually([&] {
      struct stat st {};
      return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             std::abs(saved_number("BuiltInSpeakerDevice", "volume") - 0.6) < 1e-6;
    }));
    control.reset();
    EXPECT_EQ(host.stop(), 0);
  }
}

// A settings folder left open to everyone (as an earlier version made it
// under umask 000) is narrowed when the server starts, as a folder it makes
// is: another user can then neither put a file of theirs there nor swap an
// old file of root's back in, and the speakers start where they were left.
TEST_F(HostRestart, ASettingsFolderOpenToOthersIsNarrowedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::filesystem::path file = root / kSettings;
  const std::filesystem::path folder = file.parent_path();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // An old file of root's (from when the speakers were at 5 %), kept where
  // the other user could reach it while the folder was open.
  const std::filesystem::path old = folder / "old.json";
  std::ofstream(old) << R"({"devices": {"BuiltInSpeakerDevice": {"volume": 0.05}}})";
  std::ofstream(file) << R"({"devices": {"BuiltInSpeakerDevice": {"volume": 0.8}}})";

  start_host();
  EXPECT_NEAR(device("BuiltInSpeakerDevice").value("master_volume", -1.0), 0.8, 1e-6);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  // What the other user tries once the server runs: 1 planted a file of
  // theirs, 2 swapped the old file in.
  const int done = kestrella_testing::as_other_user([&] {
    int result = 0;
    const int fd = ::open((folder / "planted.json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      result |= 1;
    }
    if (::rename(old.c_str(), file.c_str()) == 0) result |= 2;
    return result;
  });
  EXPECT_EQ(done, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "planted.json"));

  crash_and_restart();
  EXPECT_NEAR(device("BuiltInSpeakerDevice").value("master_volume", -1.0), 0.8, 1e-6);
}

// The remembered default is a device that is not there when the host starts
// (a plug-in's device published late, a device plugged in later): the
// configured default stands, is not written over, and the device becomes
// the default when it appears.
TEST_F(HostRestart, ARememberedDefaultThatIsAbsentAtStartIsTakenWhenItAppears) {
  const std::string late = R"({"uid": "usb-late", "name": "Late USB", "transport": "usb "})";
  start_host();
  ASSERT_EQ(ctl({"add", late}).first, 0);
  EXPECT_EQ(ctl({"default", "usb-late"}).first, 0);
  ASSERT_TRUE(eventually([&] { return saved_default() == "usb-late"; }));

  crash_and_restart();
  EXPECT_EQ(default_uid(), "BuiltInSpeakerDevice");
  EXPECT_EQ(ctl({"volume", "BuiltInSpeakerDevice", "0.4"}).first, 0);
  ASSERT_TRUE(eventually([&] { return std::abs(saved_number("BuiltInSpeakerDevice", "volume") - 0.4) < 1e-6; }));
  EXPECT_EQ(saved_default(), "usb-late") << "the remembered default written over";
  ASSERT_EQ(ctl({"add", late}).first, 0);
  EXPECT_TRUE(eventually([&] { return default_uid() == "usb-late"; }));

  // Chosen by hand after that: the choice is what the next start keeps.
  EXPECT_EQ(ctl({"default", "USB-DAC-0001"}).first, 0);
  ASSERT_TRUE(eventually([&] { return saved_default() == "USB-DAC-0001"; }));
  crash_and_restart();
  EXPECT_EQ(default_uid(), "USB-DAC-0001");
  EXPECT_NEAR(device("BuiltInSpeakerDevice").value("master_volume", -1.0), 0.4, 1e-6);
}

struct DefaultListener {
  std::mutex mutex;
  int calls = 0;
  static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
    auto* self = static_cast<DefaultListener*>(data);
    std::lock_guard lock(self->mutex);
    ++self->calls;
    return 0;
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A process's listeners outlive the server it registered them with: after
// the restart they are told the default may have changed, and they hear the
// changes made afterwards, with no call of that process in between.
TEST_F(HostRestart, ListenersFollowTheRestartedServer) {
  start_host();
  DefaultListener listener;
  auto dout = address(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dout, &DefaultListener::proc, &listener), 0);
  EXPECT_EQ(ctl({"default", "USB-DAC-0001"}).first, 0);
  ASSERT_TRUE(eventually([&] { return listener.count() == 1; }));

  crash_and_restart(R"({"devices": [{"uid": "spk", "name": "Speakers"}, {"uid": "usb", "name": "USB"}],
                        "default_output": "spk"})");
  EXPECT_TRUE(eventually([&] { return listener.count() >= 2; }, 10s)) << "not told of the restart";
  const int told = listener.count();
  EXPECT_EQ(ctl({"default", "usb"}).first, 0);
  EXPECT_TRUE(eventually([&] { return listener.count() > told; }, 10s)) << "a later change not heard";
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, dout), translate_uid("usb"));
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dout, &DefaultListener::proc, &listener), 0);
}

}  // namespace
