/*
 * Keeps the audio server's default output and device levels in a JSON file, and carries them
 * between that file and the model. Loading and applying tolerate bad input: an unusable file
 * becomes an empty object, and an entry of the wrong type is skipped, so the device keeps its own
 * value. Capturing builds the next state on top of the saved one, which is what preserves the
 * entries of absent devices. Saving replaces the file by rename, so the folder must let this
 * process create files. Failures come back as text or a flag for the caller to report.
 */
#include "host_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::host {

using nlohmann::json;

namespace {

// Reads an optional numeric field. A missing key and a value of another type both give nullopt, so
// "0.45" written as a string is skipped, while the integer 1 is accepted as 1.0. The entry must
// already be known to be an object.
std::optional<float> number(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<float>();
}

// Creates the missing folders of `dir` with mode 0755, whatever the umask:
// the server's settings are for everyone to read and its own to change.
void make_settings_folders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    // Grows the path one component at a time: "/a/b" gives "/", "/a" and "/a/b", so each parent is
    // tried before its child.
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0) continue;  // there already, or not ours to make
    // Under a umask of 077 the mkdir above yields 0700, so the mode is set again explicitly. Going
    // through a descriptor that refuses links keeps the change on a real folder.
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0755);
      ::close(fd);
    }
  }
}

}  // namespace

std::string narrow_settings_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // made 0755 with the first save
    if (errno == ELOOP) return "settings folder " + dir.string() + " is a symbolic link; its mode is left as it is";
    return "cannot check settings folder " + dir.string() + ": " + std::strerror(errno);
  }
  std::string said;
  struct stat st {};
  // The checks and the mode change all use this one descriptor, so they concern the same folder
  // even if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    said = "cannot check settings folder " + dir.string() + ": " + std::strerror(errno);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Clears the two write bits and keeps the rest, sticky and set-id bits included: 0775 becomes
    // 0755 and 01777 becomes 01755.
    const mode_t mode = st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH);
    // Tested before fchmod because root could change the mode of a folder that belongs to someone
    // else.
    if (st.st_uid != ::geteuid()) {
      said = "settings folder " + dir.string() + " is writable by other users and belongs to uid " +
             std::to_string(st.st_uid) + "; its mode is left as it is";
    } else if (::fchmod(fd, mode) != 0) {
      said = "settings folder " + dir.string() +
             " is writable by other users and its mode cannot be changed: " + std::strerror(errno);
    } else {
      // The mode has at most four octal digits, so with the terminating null it fits in eight
      // characters.
      char mode_text[8];
      std::snprintf(mode_text, sizeof mode_text, "%o", unsigned(mode));
      said = "settings folder " + dir.string() + " was writable by other users; its mode is now " + mode_text;
    }
  }
  ::close(fd);
  return said;
}

json load_host_settings(const std::filesystem::path& file, std::string* ignored) {
  // Opened without following a link and without waiting on a FIFO, then
  // judged by what was opened: only a regular file of root's (or of the
  // server's own user, who writes it) is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal first start and stays silent; other failures to open are
    // reported.
    if (errno != ENOENT && ignored) *ignored = "ignoring " + file.string() + ": " + std::strerror(errno);
    return json::object();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    if (ignored) {
      *ignored = "ignoring " + file.string() + ": not a regular file of root's (uid " + std::to_string(st.st_uid) + ")";
    }
    ::close(fd);
    return json::object();
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions turned off, malformed or empty text gives a discarded value instead of
  // throwing. Valid JSON that is not an object, such as a list, is dropped in the same way, and
  // `ignored` is left untouched in both cases.
  json settings = json::parse(text, nullptr, false);
  if (settings.is_discarded() || !settings.is_object()) return json::object();
  return settings;
}

bool save_host_settings(const std::filesystem::path& file, const json& settings, std::string* error) {
  make_settings_folders(file.parent_path());
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "audio-host.json" the template is ".audio-host.json.XXXXXX", and mkstemp writes the chosen
  // name back into this string.
  std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    if (error) *error = "cannot create a file beside " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = settings.dump(2) + "\n";
  std::size_t written = 0;
  int failure = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno and would otherwise repeat forever, so it counts as
      // an I/O error.
      failure = n < 0 ? errno : EIO;
      break;
    }
    written += std::size_t(n);
  }
  // Flushed before the rename, so that the final name does not come to stand for data that has not
  // reached the disk.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // mkstemp creates the file with mode 0600, which other users could not read.
  if (::fchmod(fd, 0644) != 0 && failure == 0) failure = errno;
  ::close(fd);
  if (failure == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) failure = errno;
  // The first error was kept in `failure`, so the cleanup calls cannot overwrite the reason that
  // is reported.
  if (failure != 0) {
    ::unlink(temporary.c_str());
    if (error) *error = "cannot write " + file.string() + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

json capture_host_settings(hal::AudioSystemModel& model, const json& saved, bool record_default) {
  json next = saved.is_object() ? saved : json::object();
  if (record_default) {
    if (auto uid = model.uid_of(model.default_output())) {
      next["default_output"] = *uid;
    } else {
      // With no current default device, the remembered one is forgotten rather than left stale.
      next.erase("default_output");
    }
  }
  // Indexing with [] inserts null when the key is missing, so one test covers both an absent and a
  // malformed "devices".
  if (!next["devices"].is_object()) next["devices"] = json::object();
  for (const auto& device : model.devices()) {
    // Each present device's entry is built afresh and replaces the old one whole, so a control the
    // device no longer has disappears from the file.
    json entry = json::object();
    if (device.master_volume) entry["volume"] = *device.master_volume;
    if (!device.channel_volumes.empty()) entry["channel_volumes"] = device.channel_volumes;
    if (device.virtual_main_volume) entry["virtual_main_volume"] = *device.virtual_main_volume;
    if (device.master_mute) entry["mute"] = *device.master_mute;
    if (!device.channel_mutes.empty()) entry["channel_mutes"] = device.channel_mutes;
    next["devices"][device.uid] = std::move(entry);
  }
  return next;
}

std::optional<std::string> apply_host_settings(hal::AudioSystemModel& model, const json& saved) {
  if (!saved.is_object()) return std::nullopt;
  if (auto devices = saved.find("devices"); devices != saved.end() && devices->is_object()) {
    // Walks the devices that are present, not the saved ones; saved entries without a device are
    // simply not looked at.
    for (const auto& device : model.devices()) {
      auto found = devices->find(device.uid);
      if (found == devices->end() || !found->is_object()) continue;
      const json& entry = *found;
      // A device that is not ready yet refuses these; it keeps its own.
      if (auto volume = number(entry, "volume"); volume && device.master_volume) {
        (void)model.set_volume(device.uid, 0, *volume);
      }
      if (auto channels = entry.find("channel_volumes"); channels != entry.end() && channels->is_array()) {
        // Index 0 of the list is channel 1, since channel 0 addresses the master control. The
        // shorter length wins: three saved values on a two-channel device set channels 1 and 2. A
        // value that is not a number is skipped without shifting the later ones.
        for (std::size_t c = 0; c < channels->size() && c < device.channel_volumes.size(); ++c) {
          if ((*channels)[c].is_number())
            (void)model.set_volume(device.uid, UInt32(c + 1), (*channels)[c].get<float>());
        }
      }
      if (auto volume = number(entry, "virtual_main_volume"); volume && device.virtual_main_volume) {
        (void)model.set_virtual_main_volume(device.uid, *volume);
      }
      if (auto mute = entry.find("mute"); mute != entry.end() && mute->is_boolean() && device.master_mute) {
        (void)model.set_mute(device.uid, 0, mute->get<bool>());
      }
      if (auto mutes = entry.find("channel_mutes"); mutes != entry.end() && mutes->is_array()) {
        // Same numbering and limits as for the channel volumes.
        for (std::size_t c = 0; c < mutes->size() && c < device.channel_mutes.size(); ++c) {
          if ((*mutes)[c].is_boolean()) (void)model.set_mute(device.uid, UInt32(c + 1), (*mutes)[c].get<bool>());
        }
      }
    }
  }
  // The default comes last, after the levels, so a remembered device already has its volume and
  // mute when it becomes the default.
  auto wanted = saved.find("default_output");
  if (wanted == saved.end() || !wanted->is_string() || wanted->get<std::string>().empty()) return std::nullopt;
  const std::string uid = wanted->get<std::string>();
  if (model.device_id(uid) == kAudioObjectUnknown) return uid;
  // Present but unable to be the default yet (not ready): waited for like
  // an absent one.
  if (!model.set_default_output(uid)) return uid;
  return std::nullopt;
}

}  // namespace platform::host
