#pragma once
// A server context whose pushes and save requests a test can read back, and
// a scripted process lookup.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "macos_process_info/process_info.hpp"
#include "support/server_context.hpp"

namespace persist_test {

namespace net = kestrella_daemon::network;
namespace shared = kestrella_daemon::state::shared;

using TestContext = daemon_test::ServerContextProbe;

// A process lookup that answers from a script instead of the system.
class ScriptedLookup final : public shared::ProcessLookup {
 public:
  std::function<bool(std::uint32_t)> alive = [](std::uint32_t) { return true; };
  std::function<macos_process_info::ProcessAppInfo(std::uint32_t, int call)> answer;
  mutable std::atomic<int> calls{0};

  bool is_alive(std::uint32_t pid) const override { return alive(pid); }
  macos_process_info::ProcessAppInfo lookup(std::uint32_t pid) const override { return answer(pid, ++calls); }
};

}  // namespace persist_test
