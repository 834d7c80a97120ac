/*
 * Works out which user the audio server runs as and whether a peer may act as its plugin. The user
 * comes from an environment variable, with the daemon's own effective user as the default. The
 * plugin check takes the audio server's uid from its caller and also compares the pid with the
 * audio server process found at that moment.
 */
#include "kestrella_daemon/audio_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrella_logging/logger.hpp"
#include "platform/session.h"

namespace kestrella_daemon::audio_server {

namespace {
auto audio_server_log() { return kestrella_logging::logger("kestrella_daemon::audio_server"); }
}  // namespace

AudioServerUser audio_server_user() {
  const AudioServerUser own{::geteuid(), ::getegid(), false};
  const char* setting = std::getenv("KESTRELLA_AUDIO_SERVER_USER");
  if (setting == nullptr || *setting == '\0') return own;
  const std::string_view text(setting);
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  unsigned long numeric = 0;
  // The whole text must be digits: "202" is a uid, while "202x" or a number too large goes to the
  // name lookup.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numeric);
  if (ec == std::errc() && end == text.data() + text.size()) {
    const auto uid = static_cast<uid_t>(numeric);
    if (uid == own.uid) return own;
    // A uid without a password entry has no group of its own to share with.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      return {uid, found->pw_gid, true};
    }
    return {uid, own.gid, true};
  }
  if (::getpwnam_r(setting, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (found->pw_uid == own.uid) return own;
    return {found->pw_uid, found->pw_gid, true};
  }
  audio_server_log()->warn("Unknown audio server user {}; accepting only this user and root", text);
  return own;
}

bool is_audio_server_process(std::int32_t pid) {
  const auto process = platform::audio_server_process();
  return process && process->pid == pid;
}

bool may_act_as_plugin(std::uint32_t uid, std::int32_t pid, uid_t audio_server_uid) {
  if (uid != audio_server_uid) return false;
  // Another process of the same user is not the audio server.
  const auto process = platform::audio_server_process();
  // With no process found, the uid match alone decides, unlike in `is_audio_server_process`, which
  // then answers false.
  return !process || process->pid == pid;
}

}  // namespace kestrella_daemon::audio_server
