#pragma once
// Level filter expressions, as read from SPDLOG_LEVEL:
//
//   "warn"                          every target at warn and above
//   "info,kestrella_driver::ipc=trace"
//                                   one target (and the modules under it)
//                                   at trace, the rest at info
//   "audio_ring=debug"              that target at debug; the rest keep the
//                                   built-in default
//
// Level words: trace, debug, info, warn, error, off (any case). An
// expression with any unknown word or an empty target is invalid as a whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace kestrella_logging {

class LevelFilter {
 public:
  // Every target at `level`.
  explicit LevelFilter(spdlog::level::level_enum level) : global_(level) {}

  // Nothing when `expression` is not valid; targets the expression does not
  // cover (and no bare level word) get `fallback`.
  static std::optional<LevelFilter> parse(std::string_view expression, spdlog::level::level_enum fallback);

  // The most specific directive: a target matches its own name and the
  // module paths below it ("a::b" covers "a::b::c", not "a::bc").
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum global_;
  std::vector<Directive> directives_;
};

}  // namespace kestrella_logging
