#pragma once
// Cutting what the daemon writes into lines for the client, and telling
// when a peer's lines go past the limits. Holds no socket: the caller reads
// straight into the space it offers (or feeds bytes), so it can be fuzzed
// on its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kestrella_ui/client/daemon_error.hpp"

namespace kestrella_ui {

class ReplyFramer {
 public:
  struct Limits {
    // A line longer than this is warned about once per connection; one
    // such line is still delivered whole, but `oversizeInARow` of them in
    // a row end the connection.
    std::size_t warnBytes = static_cast<std::size_t>(kResponseWarnBytes);
    int oversizeInARow = kOversizeLinesInARow;
    // A line longer than this ends the connection.
    std::size_t hardCapBytes = static_cast<std::size_t>(kResponseHardCapBytes);
  };

  enum class Kind {
    Line,            // `line` holds it (no line feed)
    FirstOversize,   // the first line past warnBytes on this connection
    OversizeInARow,  // oversizeInARow lines in a row past warnBytes: give up
    PastHardCap,     // a line past hardCapBytes, its line feed not within them: give up
  };
  struct Event {
    Kind kind;
    // Points into the framer: valid until the next call that feeds it or
    // resets it.
    std::string_view line;
  };

  ReplyFramer() : ReplyFramer(Limits{}) {}
  explicit ReplyFramer(Limits limits);

  // Room for up to `want` more bytes after those held; write into it, then
  // commit() what was written.
  std::span<char> space(std::size_t want);
  void commit(std::size_t written);
  void feed(std::string_view bytes);

  // The next line or limit event; none when more bytes are needed. After a
  // give-up event nothing more comes until reset().
  std::optional<Event> next();

  // A new connection: no bytes held, nothing counted, nothing warned.
  void reset();

  std::size_t held() const { return end_ - start_; }
  std::size_t capacity() const { return capacity_; }

 private:
  Limits limits_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes before this were searched for "\n"
  std::size_t end_ = 0;      // bytes held end here
  bool currentOversize_ = false;
  int oversizeInARow_ = 0;
  bool warned_ = false;
  bool gaveUp_ = false;
};

}  // namespace kestrella_ui
