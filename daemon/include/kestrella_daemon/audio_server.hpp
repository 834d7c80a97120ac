#pragma once
// The audio server as the daemon sees it: the user it runs as (whose group
// may open the ring) and whether a socket peer is its process, the only one
// that may act as the plug-in.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kestrella_daemon::audio_server {

struct AudioServerUser {
  uid_t uid = 0;
  gid_t gid = 0;
  // Another user than the daemon's: the ring is shared with its group.
  bool separate = false;
};

// KESTRELLA_AUDIO_SERVER_USER (a user name or a numeric uid); the daemon's
// own user when unset or unknown.
AudioServerUser audio_server_user();

// Whether `pid` is positively the audio server's process.
bool is_audio_server_process(std::int32_t pid);

// Whether a peer (from its credentials) may act as the plug-in: its user is
// the audio server's and, where the audio server's process can be
// identified, it is that process.
bool may_act_as_plugin(std::uint32_t uid, std::int32_t pid, uid_t audio_server_uid);

}  // namespace kestrella_daemon::audio_server
