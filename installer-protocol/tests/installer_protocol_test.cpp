/*
 * Pins the texts of the installer errors and the JSON lines of the installer protocol. Round trips
 * show that encoding and decoding agree with each other, and literal strings fix the form itself,
 * which a matching mistake on both sides would otherwise hide. The last test feeds lines that must
 * fail and checks which of them still yield an id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrella_shared/installer_error.hpp"
#include "kestrella_shared/installer_protocol.hpp"

namespace ks = kestrella_shared;
using E = ks::InstallerError;

// The texts are compared whole, so a change of wording in either form has to be made in this table
// too.
TEST(InstallerError, DescriptionsAndPrintedForms) {
  struct Row {
    E error;
    std::string description;
    std::string printed;
  };
  const std::vector<Row> rows = {
      {E::connectionFailed("Failed to create proxy"), "Failed to connect to installer service: Failed to create proxy",
       "connectionFailed(\"Failed to create proxy\")"},
      {E::operationFailed(""), "Installer operation failed: ", "operationFailed(\"\")"},
      {E::pathValidationFailed("/x"), "Invalid path: /x", "pathValidationFailed(\"/x\")"},
      {E::installationFailed("Invalid driver path"), "Installation failed: Invalid driver path",
       "installationFailed(\"Invalid driver path\")"},
      {E::coreaudioRestartFailed("Failed to restart coreaudiod"),
       "Failed to restart audio system: Failed to restart coreaudiod",
       "coreaudioRestartFailed(\"Failed to restart coreaudiod\")"},
      {E::versionMismatch("1.1", "0.9"),
       "Installer version mismatch (expected 1.1, got 0.9). Please reinstall Kestrella.",
       "versionMismatch(expected: \"1.1\", actual: \"0.9\")"},
      {E::notInstalled(), "Installer service not installed. Please reinstall Kestrella.", "notInstalled"},
      {E::notApproved(), "Installer service needs approval in System Settings > General > Login Items.", "notApproved"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.description(), row.description);
    EXPECT_EQ(row.error.printed(), row.printed);
  }
}

TEST(InstallerProtocol, EveryCallRoundTripsWithItsId) {
  // Holds one value for each alternative of Call; a new alternative must be added by hand, as
  // nothing here notices its absence. The values include a space, a two-byte UTF-8 character and
  // 4294967295, the largest 32-bit user ID.
  const std::vector<ks::Call> all = {
      ks::calls::InstallDriver{"/tmp/a b/KestrellaAudioDevice.driver"},
      ks::calls::InstallDaemon{"/Users/x/kestrella-daemon", 4294967295u},
      ks::calls::RestartCoreAudio{},
      ks::calls::RunPackage{"/tmp/\xc3\xa9/Kestrella.pkg"},
      ks::calls::GetVersion{},
      ks::calls::Ping{},
  };
  // Starting at 1 keeps every id apart from the default 0, so an id lost on the way would show.
  std::uint64_t id = 1;
  for (const ks::Call& call : all) {
    const ks::CallMessage sent{id++, call};
    const std::string line = ks::encode_call(sent);
    // A raw newline inside the text would cut the message in two, since a newline ends a line on
    // the wire.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto got = ks::decode_call(line);
    ASSERT_TRUE(got) << line << ": " << got.error().message;
    EXPECT_EQ(*got, sent) << line;
  }
  // The literal also fixes the order of the keys, which a round trip cannot see.
  EXPECT_EQ(ks::encode_call({3, ks::calls::Ping{}}), R"({"id":3,"call":"ping"})");
}

TEST(InstallerProtocol, RepliesAndGreetingRoundTrip) {
  for (const ks::Reply& reply : {ks::Reply{1, true, std::nullopt, std::nullopt},
                                 ks::Reply{2, false, std::string("Invalid driver path"), std::nullopt},
                                 ks::Reply{3, true, std::nullopt, std::string("1.1")}}) {
    auto got = ks::decode_reply(ks::encode_reply(reply));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reply);
  }
  // An unset error or version leaves no key at all, rather than a null.
  EXPECT_EQ(ks::encode_reply({5, true, std::nullopt, std::nullopt}), R"({"id":5,"success":true})");
  // Encoded from the default argument, so the two checks below pin the service name and protocol
  // version constants; a new version has to be entered here as well.
  auto greeting = ks::decode_greeting(ks::encode_greeting());
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->service, "io.kestrella.installer");
  EXPECT_EQ(greeting->version, "1.1");
}

TEST(InstallerProtocol, BadLinesSayWhetherTheyCanBeAnswered) {
  struct Row {
    std::string line;
    std::optional<std::uint64_t> id;  // the id an answer goes to; none: close
  };
  // The first four rows have no usable id: broken JSON, no id, a string, a negative number. The
  // other five have one and fail later: an unknown call, no call, a missing path, a negative value
  // for an unsigned user ID, and a NUL in a path.
  const std::vector<Row> rows = {
      {"{not json", std::nullopt},
      {R"({"call":"ping"})", std::nullopt},
      {R"({"id":"7","call":"ping"})", std::nullopt},
      {R"({"id":-1,"call":"ping"})", std::nullopt},
      {R"({"id":7,"call":"formatDisk"})", 7},
      {R"({"id":8})", 8},
      {R"({"id":9,"call":"installDriver"})", 9},
      {R"({"id":10,"call":"installDaemon","daemonPath":"/tmp/d","targetUserID":-5})", 10},
      {R"({"id":11,"call":"runPackage","packagePath":"/tmp/a\u0000/../etc/x.pkg"})", 11},
  };
  for (const Row& row : rows) {
    auto got = ks::decode_call(row.line);
    // Must stop the test on success, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(got) << row.line;
    EXPECT_EQ(got.error().id, row.id) << row.line;
    EXPECT_FALSE(got.error().message.empty());
  }
}
