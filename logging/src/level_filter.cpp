/*
 * Reads a level expression such as "info,net=debug" and answers which level applies to a target.
 * Bare levels set the global level, and target=level pairs become directives kept in the order
 * given. level_for picks the longest directive that matches and falls back to the global level.
 * One malformed token rejects the whole expression, so a caller gets either a complete filter or
 * none.
 */
#include "kestrella_logging/level_filter.hpp"

#include <algorithm>
#include <cctype>

namespace kestrella_logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  // Compared in lower case, so "WARN" is accepted; other spellings such as "warning" are not.
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view expression, spdlog::level::level_enum fallback) {
  LevelFilter filter(fallback);
  // Tells an expression with no tokens, such as "" or " , ", from a valid one; empty tokens
  // between commas are merely skipped.
  bool any = false;
  while (true) {
    const auto comma = expression.find(',');
    const std::string_view token = trim(expression.substr(0, comma));
    if (!token.empty()) {
      any = true;
      const auto eq = token.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(token);
        if (!level) return std::nullopt;
        // The last bare level wins: "info,debug" leaves debug.
        filter.global_ = *level;
      } else {
        const std::string_view target = trim(token.substr(0, eq));
        const auto level = parse_level(trim(token.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    expression.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A directive covers its own target and those nested under it with "::", so "net" matches
    // "net::tcp" but not "network".
    const bool matches = target == d.target || (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                                                target.substr(d.target.size(), 2) == "::");
    // Later directives for the same target win.
    if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr ? best->level : global_;
}

}  // namespace kestrella_logging
