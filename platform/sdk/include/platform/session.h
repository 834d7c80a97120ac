#pragma once
// Who is who on the machine: the user whose session the audio server serves
// (the console user) and the audio server's process.
//
// The audio host is started with the console user (--console-user) and
// publishes it to the plug-ins it loads through PLATFORM_CONSOLE_USER; the
// audio server's process is whoever serves AUDIOHOST_SOCKET.

#include <sys/types.h>

#include <optional>

namespace platform {

// The environment variable the audio host publishes its console user in.
inline constexpr const char* kConsoleUserEnv = "PLATFORM_CONSOLE_USER";

// The console user's uid: PLATFORM_CONSOLE_USER when it holds a number, else
// the real uid of this process.
uid_t console_user();

struct AudioServerProcess {
  pid_t pid = 0;
  uid_t uid = 0;
};

// The process serving the audio host's socket, from the kernel's peer
// credentials; none when AUDIOHOST_SOCKET is unset or nobody answers.
std::optional<AudioServerProcess> audio_server_process();

}  // namespace platform
