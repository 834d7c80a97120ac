// The client's line framer on its own: lines cut the same whatever the
// reads, the over-long-line limits, and what it keeps in memory.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrella_ui/client/reply_framer.hpp"

namespace kestrella_ui {
namespace {

// Warn past 8 bytes, two such lines in a row end it, nothing past 32.
const ReplyFramer::Limits kSmall{.warnBytes = 8, .oversizeInARow = 2, .hardCapBytes = 32};

std::string describe(const ReplyFramer::Event& event) {
  switch (event.kind) {
    case ReplyFramer::Kind::Line:
      return "line:" + std::string(event.line);
    case ReplyFramer::Kind::FirstOversize:
      return "warn";
    case ReplyFramer::Kind::OversizeInARow:
      return "in a row";
    case ReplyFramer::Kind::PastHardCap:
      return "cap";
  }
  return "?";
}

// Feeds `stream` in pieces of the given sizes (the rest at the end) and
// takes every event after each piece, as the client does after each read.
std::vector<std::string> run(ReplyFramer& framer, const std::string& stream, const std::vector<std::size_t>& pieces) {
  std::vector<std::string> events;
  std::size_t at = 0;
  auto drain = [&] {
    while (const auto event = framer.next()) events.push_back(describe(*event));
  };
  for (const std::size_t piece : pieces) {
    const std::size_t n = std::min(piece, stream.size() - at);
    framer.feed(std::string_view(stream).substr(at, n));
    at += n;
    drain();
  }
  if (at < stream.size()) framer.feed(std::string_view(stream).substr(at));
  drain();
  return events;
}

std::vector<std::string> whole(const std::string& stream) {
  ReplyFramer framer(kSmall);
  return run(framer, stream, {});
}

std::vector<std::size_t> randomPieces(std::mt19937& random, std::size_t total) {
  std::vector<std::size_t> pieces;
  for (std::size_t sum = 0; sum < total;) {
    pieces.push_back(std::uniform_int_distribution<std::size_t>(1, 12)(random));
    sum += pieces.back();
  }
  return pieces;
}

TEST(ReplyFramer, LinesAndLimitsComeTheSameWhateverTheReads) {
  struct Row {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  const std::string longLine(10, 'x');
  const std::vector<Row> rows{
      {"lines, an empty one, and a last one still open", "a\nbb\n\nccc", {"line:a", "line:bb", "line:"}},
      {"long lines among short ones are warned once and kept",
       "short\n" + longLine + "\ns\n" + longLine + "\n",
       {"line:short", "warn", "line:" + longLine, "line:s", "line:" + longLine}},
      {"two long lines in a row: the second ends it, nothing after counts",
       longLine + "\n" + longLine + "\nok\n",
       {"warn", "line:" + longLine, "in a row"}},
      {"past the hard cap without a line feed", std::string(40, 'z'), {"warn", "cap"}},
      {"past the hard cap, its line feed after it", std::string(40, 'z') + "\nok\n", {"warn", "cap"}},
      {"exactly at the limits",
       std::string(8, 'a') + "\n" + std::string(8, 'b') + "\n",
       {"line:aaaaaaaa", "line:bbbbbbbb"}},
  };
  std::mt19937 random(7);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(whole(row.stream), row.events);
    ReplyFramer bytewise(kSmall);
    EXPECT_EQ(run(bytewise, row.stream, std::vector<std::size_t>(row.stream.size(), 1)), row.events);
    for (int i = 0; i < 20; ++i) {
      ReplyFramer pieces(kSmall);
      EXPECT_EQ(run(pieces, row.stream, randomPieces(random, row.stream.size())), row.events);
    }
  }
}

// Random streams (lines of every length around the limits) in random
// pieces: the same events as in one piece, and never more held than the
// cap and one read.
TEST(ReplyFramer, RandomStreamsInRandomPiecesMatchOnePiece) {
  std::mt19937 random(2024);
  for (int round = 0; round < 2000; ++round) {
    std::string stream;
    const int lines = std::uniform_int_distribution<int>(0, 8)(random);
    for (int i = 0; i < lines; ++i) {
      stream += std::string(std::uniform_int_distribution<std::size_t>(0, 40)(random), char('a' + i));
      if (std::uniform_int_distribution<int>(0, 5)(random) != 0) stream += '\n';
    }
    const auto expected = whole(stream);
    ReplyFramer framer(kSmall);
    std::size_t at = 0;
    std::vector<std::string> events;
    for (const std::size_t piece : randomPieces(random, stream.size())) {
      const std::size_t n = std::min(piece, stream.size() - at);
      framer.feed(std::string_view(stream).substr(at, n));
      at += n;
      // Until it gives up (the client then closes the connection).
      if (events.empty() || (events.back() != "cap" && events.back() != "in a row")) {
        EXPECT_LE(framer.held(), kSmall.hardCapBytes + 12) << stream;
      }
      while (const auto event = framer.next()) events.push_back(describe(*event));
    }
    ASSERT_EQ(events, expected) << stream;
  }
}

TEST(ReplyFramer, ANewConnectionStartsWithNothingCountedOrWarned) {
  ReplyFramer framer(kSmall);
  const std::string longLine(10, 'x');
  EXPECT_EQ(run(framer, longLine + "\n" + std::string(12, 'x'), {}),
            (std::vector<std::string>{"warn", "line:" + longLine, "in a row"}));
  EXPECT_FALSE(framer.next());
  framer.reset();
  EXPECT_EQ(framer.held(), 0u);
  EXPECT_EQ(run(framer, "open\n" + longLine + "\n", {}),
            (std::vector<std::string>{"line:open", "warn", "line:" + longLine}));
}

// Fault: a 15 MB line was taken into a buffer grown by reallocation, each
// read's bytes copied again. With the real limits the buffer is made once
// for a line past the warning limit, stays within the hard cap and one
// read, and is given back when the line has gone.
TEST(ReplyFramer, ALongLineIsHeldWithinTheCapAndItsBufferGivenBack) {
  ReplyFramer framer;
  const std::size_t read = 64 * 1024;
  const std::string piece(read, 'f');
  std::size_t grown = 0;
  std::size_t lastCapacity = 0;
  for (std::size_t sent = 0; sent < 15u * 1024 * 1024; sent += read) {
    framer.feed(piece);
    if (framer.capacity() != lastCapacity) ++grown;
    lastCapacity = framer.capacity();
    while (const auto event = framer.next()) EXPECT_EQ(event->kind, ReplyFramer::Kind::FirstOversize);
  }
  EXPECT_LE(framer.capacity(), static_cast<std::size_t>(kResponseHardCapBytes) + read);
  // 256 KiB, 512 KiB, then room for the whole cap: the long line is copied
  // twice while it is small, never once it is long.
  EXPECT_LE(grown, 3u);
  framer.feed("\n{}\n");
  auto event = framer.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, ReplyFramer::Kind::Line);
  EXPECT_EQ(event->line.size(), 15u * 1024 * 1024);
  event = framer.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, "{}");
  EXPECT_FALSE(framer.next());
  framer.feed("{");
  EXPECT_LE(framer.capacity(), 256u * 1024);
}

}  // namespace
}  // namespace kestrella_ui
