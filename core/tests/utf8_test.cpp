// The shared UTF-8 check at its boundaries: the smallest and largest value of
// each length, and the forms RFC 3629 forbids.

#include <string>

#include <gtest/gtest.h>

#include "kestrella_core/utf8.hpp"

namespace {

TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii\x7f", true},
      {"\xc2\x80", true},           // U+0080
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong two-byte
      {"\xe0\x9f\xbf", false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},  // no such lead byte
      {"\x80", false},              // lone continuation
      {"\xe2\x82", false},          // truncated at the end
      {"\xe2\x82x", false},         // truncated inside
  };
  for (const auto& row : rows) EXPECT_EQ(kestrella_core::valid_utf8(row.bytes), row.valid) << row.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(kestrella_core::utf8_lossy("a\xe2\x82"
                                       "b"),
            "a" + fffd + "b");
  EXPECT_EQ(kestrella_core::utf8_lossy("\xed\xa0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(kestrella_core::utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(kestrella_core::utf8_sequence_length("x\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(kestrella_core::utf8_sequence_length("x\xe2\x82", 1), 0u);
}

}  // namespace
