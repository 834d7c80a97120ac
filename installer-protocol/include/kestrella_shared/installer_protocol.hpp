#pragma once
// The installer helper's wire: newline-delimited JSON on a Unix socket.
//
//   helper -> caller, once, when the caller is admitted:
//     {"service":"io.kestrella.installer","version":"1.1"}
//   caller -> helper, one line per call, tagged by "call":
//     {"id":7,"call":"installDriver","driverPath":"/tmp/x.driver"}
//   helper -> caller, one line per call, in the order the calls came:
//     {"id":7,"success":false,"error":"Invalid driver path"}
//
// A rejected caller is closed without the greeting. Every call gets exactly
// one reply; a line the helper cannot read as a call gets a reply with
// success false when it carries a readable id, and ends the connection
// otherwise (the caller could not match any reply to it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrella_core/json.hpp"

namespace kestrella_shared {

inline constexpr std::string_view kKestrellaInstallerMachServiceName = "io.kestrella.installer";
inline constexpr std::string_view kKestrellaInstallerProtocolVersion = "1.1";

// Longest line either side accepts, newline excluded.
inline constexpr std::size_t kMaxLineBytes = 64u * 1024u;

namespace calls {

struct InstallDriver {
  static constexpr std::string_view json_name = "InstallDriver", json_tag = "installDriver";
  std::string driverPath;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("driverPath", s.driverPath);
  }
  bool operator==(const InstallDriver&) const = default;
};

struct InstallDaemon {
  static constexpr std::string_view json_name = "InstallDaemon", json_tag = "installDaemon";
  std::string daemonPath;
  std::uint32_t targetUserID = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("daemonPath", s.daemonPath);
    f("targetUserID", s.targetUserID);
  }
  bool operator==(const InstallDaemon&) const = default;
};

struct RestartCoreAudio {
  static constexpr std::string_view json_name = "RestartCoreAudio", json_tag = "restartCoreAudio";
  bool operator==(const RestartCoreAudio&) const = default;
};

struct RunPackage {
  static constexpr std::string_view json_name = "RunPackage", json_tag = "runPackage";
  std::string packagePath;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("packagePath", s.packagePath);
  }
  bool operator==(const RunPackage&) const = default;
};

struct GetVersion {
  static constexpr std::string_view json_name = "GetVersion", json_tag = "getVersion";
  bool operator==(const GetVersion&) const = default;
};

struct Ping {
  static constexpr std::string_view json_name = "Ping", json_tag = "ping";
  bool operator==(const Ping&) const = default;
};

}  // namespace calls

using Call = std::variant<calls::InstallDriver, calls::InstallDaemon, calls::RestartCoreAudio, calls::RunPackage,
                          calls::GetVersion, calls::Ping>;
inline constexpr kestrella_core::json::TagSpec kCallTag{"call", "InstallerCall"};

struct CallMessage {
  std::uint64_t id = 0;
  Call call;
  bool operator==(const CallMessage&) const = default;
};

// The reply to one call. Calls 1 to 4 use success and error, getVersion
// carries version, ping answers in success.
struct Reply {
  static constexpr std::string_view json_name = "InstallerReply";
  std::uint64_t id = 0;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> version;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("id", s.id);
    f("success", s.success);
    f("error", s.error, kestrella_core::json::skip_if_none);
    f("version", s.version, kestrella_core::json::skip_if_none);
  }
  bool operator==(const Reply&) const = default;
};

struct Greeting {
  static constexpr std::string_view json_name = "InstallerGreeting";
  std::string service;
  std::string version;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("service", s.service);
    f("version", s.version);
  }
  bool operator==(const Greeting&) const = default;
};

// Why a line could not be read as a call; `id` is set when the line still
// named one, so the reader can answer it.
struct CallDecodeError {
  std::optional<std::uint64_t> id;
  std::string message;
};

std::string encode_call(const CallMessage& message);
std::expected<CallMessage, CallDecodeError> decode_call(std::string_view line);

std::string encode_reply(const Reply& reply);
kestrella_core::json::Result<Reply> decode_reply(std::string_view line);

std::string encode_greeting(const Greeting& greeting = {std::string(kKestrellaInstallerMachServiceName),
                                                        std::string(kKestrellaInstallerProtocolVersion)});
kestrella_core::json::Result<Greeting> decode_greeting(std::string_view line);

// The call's wire word ("ping", ...), for log lines.
std::string_view call_name(const Call& call);

}  // namespace kestrella_shared
