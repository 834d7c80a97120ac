/*
 * Checks packages from writing to installing, with intact packages and with ones spoiled in a
 * single way. A package is judged along two paths: read_package loads it into memory for
 * verify_signature, verify_package or install, while the verify_package_file functions check a
 * file straight from its path. Spoiled packages are made by altering a Package in memory or by
 * joining tar members by hand, and where the cause of a refusal matters the test looks for part of
 * the error text. Tests share only kInfo and sample(); each has its own temporary folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kestrella_testing/tar.hpp"
#include "platform_pkg/package.hpp"

namespace fs = std::filesystem;
using platform_pkg::Member;

namespace {

// Owns the folder that a test writes to; the destructor removes it with all packages, expanded
// folders and install roots inside.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pkg-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The identity test expects exactly this identifier and version back from a good package, so a
// change here has to be made there too.
const std::string kInfo = platform_pkg::make_package_info("io.kestrella.pkg", "1.0");

// The order matters to the callers: the folder comes before its files, payload[1] is taken to be
// Library/tool, and pop_back is taken to drop Library/data.txt. The 3000 bytes of data.txt do not
// fill a whole number of 512-byte tar blocks (five hold 2560), so reading it back also exercises
// the padding.
std::vector<Member> sample() {
  return {{true, "Library", 0755, {}},
          {false, "Library/tool", 0755, "#!/bin/sh\necho hi\n"},
          {false, "Library/data.txt", 0644, std::string(3000, 'x')}};
}

}  // namespace

TEST(Package, SignedPackageVerifiesAndInstallsOnlyWithItsKey) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  const auto stranger = platform_pkg::generate_key();
  const std::string file = (dir.path / "a.pkg").string();
  ASSERT_TRUE(platform_pkg::write_package(file, kInfo, sample(), maker.secret_key));
  auto package = platform_pkg::read_package(file);
  // The message after << is evaluated only when the assertion fails. That matters because error()
  // may not be called on a result that holds a value.
  ASSERT_TRUE(package) << package.error();
  EXPECT_TRUE(platform_pkg::verify_signature(*package, maker.public_key));
  EXPECT_FALSE(platform_pkg::verify_signature(*package, stranger.public_key));
  // A key that cannot be decoded must give a plain false, just like a wrong key.
  EXPECT_FALSE(platform_pkg::verify_signature(*package, "not base64"));

  // The expanded folder is the same package.
  ASSERT_TRUE(platform_pkg::expand(*package, (dir.path / "x.mpkg").string()));
  // read_package accepts a folder as well as a file. The signature has to survive the expansion,
  // since the check below uses the maker's key again.
  auto folder = platform_pkg::read_package((dir.path / "x.mpkg").string());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(platform_pkg::verify_signature(*folder, maker.public_key));

  // install takes no key; the signature is the business of the separate calls above.
  ASSERT_TRUE(platform_pkg::install(*package, (dir.path / "root").string()));
  std::ifstream in(dir.path / "root/Library/tool");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "#!/bin/sh");
  // The mask perms::all is 0777, so only the read, write and execute bits are compared.
  EXPECT_EQ(fs::status(dir.path / "root/Library/tool").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // Unsigned: no signature to verify.
  ASSERT_TRUE(platform_pkg::write_package((dir.path / "u.pkg").string(), kInfo, sample()));
  EXPECT_FALSE(
      platform_pkg::verify_signature(*platform_pkg::read_package((dir.path / "u.pkg").string()), maker.public_key));
}

TEST(Package, PayloadThatDiffersFromItsBomIsRefused) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  // The Bom is made from the unchanged payload, so each change below makes the two disagree. There
  // is no signature, which shows that install compares payload and Bom by itself.
  auto package = platform_pkg::Package{kInfo, platform_pkg::make_bom(sample()), std::nullopt, sample()};
  struct Row {
    const char* what;
    std::function<void(platform_pkg::Package&)> change;
  };
  // Index 1 is Library/tool. The mode row turns 0755 into 04755, adding only the set-user-ID bit,
  // so the Bom must cover more than the permission bits.
  const std::vector<Row> rows = {
      {"changed bytes", [](auto& p) { p.payload[1].data += "rm -rf /\n"; }},
      {"changed mode", [](auto& p) { p.payload[1].mode = 04755; }},
      {"extra member",
       [](auto& p) {
         p.payload.push_back({false, "Library/extra", 0644, "x"});
       }},
      {"missing member", [](auto& p) { p.payload.pop_back(); }},
  };
  for (const Row& row : rows) {
    // Every row starts from a fresh copy, so changes do not add up.
    auto changed = package;
    row.change(changed);
    const fs::path target = dir.path / row.what;
    EXPECT_FALSE(platform_pkg::install(changed, target.string())) << row.what;
    // In the rows with an extra or a missing member, Library/tool itself still matches the Bom.
    // Its absence shows that the whole payload is compared before this file is written.
    EXPECT_FALSE(fs::exists(target / "Library/tool")) << row.what;
  }
  auto escaping = package;
  escaping.payload.push_back({false, "../escape", 0644, "x"});
  // The Bom is made again after the member is added, so payload and Bom agree and only the path
  // itself can be the reason for the refusal.
  escaping.bom = platform_pkg::make_bom(escaping.payload);
  EXPECT_FALSE(platform_pkg::install(escaping, (dir.path / "esc").string()));
  // From the target esc, the path ../escape would land here, directly in the test's folder.
  EXPECT_FALSE(fs::exists(dir.path / "escape"));
}

TEST(Package, StreamedCheckOfAPackageFile) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  const auto stranger = platform_pkg::generate_key();
  const std::string signed_file = (dir.path / "signed.pkg").string();
  const std::string unsigned_file = (dir.path / "unsigned.pkg").string();
  ASSERT_TRUE(platform_pkg::write_package(signed_file, kInfo, sample(), maker.secret_key));
  ASSERT_TRUE(platform_pkg::write_package(unsigned_file, kInfo, sample()));
  const std::string cut = (dir.path / "cut.pkg").string();
  fs::copy_file(signed_file, cut);
  // The cut is made on a copy, because other rows still need signed_file whole.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto ok = platform_pkg::verify_package_file(signed_file, maker.public_key);
  EXPECT_TRUE(ok) << ok.error();
  struct Row {
    const char* what;
    std::string file;
    std::string key;
  };
  // Each row has one thing wrong: the key, the missing signature, the length or the path. The last
  // path is never created, so a file that cannot be opened must also come back as an error.
  const Row rows[] = {
      {"another key", signed_file, stranger.public_key},
      {"no signature", unsigned_file, maker.public_key},
      {"cut short", cut, maker.public_key},
      {"missing", (dir.path / "none.pkg").string(), maker.public_key},
      {"not a key", signed_file, "bm90IGEga2V5"},
  };
  for (const Row& row : rows) EXPECT_FALSE(platform_pkg::verify_package_file(row.file, row.key)) << row.what;
}

// What a package says it is counts only as the maker signed it: a changed
// PackageInfo, or one that names no identifier, fails the check in both
// forms, a file and a folder.
TEST(Package, ThePackageInfoIsSignedWithTheBom) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  struct Row {
    const char* what;
    std::string signed_info;   // what the maker signed
    std::string shipped_info;  // what the package holds
    std::string error;         // "" when it verifies
  };
  const std::string relabelled = platform_pkg::make_package_info("io.kestrella.pkg", "99.0");
  // In the last three rows the maker signed the very text that is shipped, so the signature
  // matches and the refusal must come from the missing identifier. In the two rows before them the
  // identifier is readable but the text is not what was signed.
  const std::vector<Row> rows = {
      {"as signed", kInfo, kInfo, ""},
      {"relabelled", kInfo, relabelled, "no valid signature"},
      {"another identifier", kInfo, platform_pkg::make_package_info("io.kestrella.other", "1.0"), "no valid signature"},
      {"no identifier", "<plist version=\"1.0\"><dict><key>version</key><string>1.0</string></dict></plist>",
       "<plist version=\"1.0\"><dict><key>version</key><string>1.0</string></dict></plist>",
       "names no package identifier"},
      {"not XML", "identifier=io.kestrella.pkg", "identifier=io.kestrella.pkg", "names no package identifier"},
      {"empty", "", "", "names no package identifier"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Put together by hand, because the signature has to cover signed_info while the package
    // carries shipped_info; write_package takes just one info text.
    platform_pkg::Package package{
        row.shipped_info, platform_pkg::make_bom(sample()),
        *platform_pkg::sign(row.signed_info, platform_pkg::make_bom(sample()), maker.secret_key), sample()};
    const fs::path folder = dir.path / (std::string(row.what) + ".mpkg");
    ASSERT_TRUE(platform_pkg::expand(package, folder.string()));
    auto read = platform_pkg::read_package(folder.string());
    ASSERT_TRUE(read) << read.error();
    const auto in_memory = platform_pkg::verify_package(*read, maker.public_key);
    // The same members as a file.
    std::string tar = kestrella_testing::tar_member("PackageInfo", package.info) +
                      kestrella_testing::tar_member("Bom", package.bom) +
                      kestrella_testing::tar_member("Signature", *package.signature);
    for (const Member& m : package.payload) {
      // In tar, type 5 is a folder and type 0 a plain file. The mode has to be passed on because
      // the Bom covers it: a default mode could make a good package fail.
      tar += kestrella_testing::tar_member("Payload/" + m.path, m.data, m.folder ? '5' : '0', m.mode);
    }
    const fs::path file = dir.path / (std::string(row.what) + ".pkg");
    std::ofstream(file, std::ios::binary) << tar + kestrella_testing::tar_end();
    // This variant returns the identity it has verified, so the loop below can compare it with the
    // one read from the folder.
    const auto streamed = platform_pkg::verify_package_file_identity(file.string(), maker.public_key);
    // Both results have the same type, so one loop holds the two forms to the same expectations.
    for (const auto* result : {&in_memory, &streamed}) {
      if (row.error.empty()) {
        ASSERT_TRUE(*result) << result->error();
        EXPECT_EQ((*result)->identifier, "io.kestrella.pkg");
        EXPECT_EQ((*result)->version, "1.0");
      } else {
        ASSERT_FALSE(*result);
        EXPECT_NE(result->error().find(row.error), std::string::npos) << result->error();
      }
    }
  }
}

// Header members missing, twice, too large or not plain files, and payload
// members twice: both readers refuse the package and say why.
TEST(Package, MalformedMembersAreRefusedByBothReaders) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  const std::string bom = platform_pkg::make_bom(sample());
  // A valid signature for kInfo and this Bom, so the row "as made" passes and the others differ
  // from it only in the members they spoil.
  const std::string signature = *platform_pkg::sign(kInfo, bom, maker.secret_key);
  using kestrella_testing::tar_member;
  std::string payload;
  for (const Member& m : sample()) payload += tar_member("Payload/" + m.path, m.data, m.folder ? '5' : '0', m.mode);
  const std::string info = tar_member("PackageInfo", kInfo);
  // PackageInfo is kept out of head so that rows can leave it out, repeat it or put another in its
  // place.
  const std::string head = tar_member("Bom", bom) + tar_member("Signature", signature);
  // Well formed and with a good identifier, so only its size is wrong: the padding alone is as
  // long as the limit, and the tags around it push the total over.
  const std::string huge_info =
      "<plist version=\"1.0\"><dict><key>identifier</key><string>io.kestrella.pkg</string><key>pad</key><string>" +
      std::string(platform_pkg::kMaxPackageInfoBytes, 'x') + "</string></dict></plist>";
  struct Row {
    const char* what;
    std::string tar;
    std::string error;
  };
  // The repeated folder is written as Payload/Library/ while the payload already has
  // Payload/Library. The error names it without the slash, so both spellings must count as one
  // member. The type flags are those of tar: 2 is a symbolic link, 5 a folder and 6 a FIFO.
  const std::vector<Row> rows = {
      {"as made", info + head + payload, ""},
      {"no PackageInfo", head + payload, "the package has no PackageInfo"},
      {"no Bom", info + tar_member("Signature", signature) + payload, "the package has no Bom"},
      {"PackageInfo twice", info + head + tar_member("PackageInfo", kInfo) + payload, "PackageInfo: appears twice"},
      {"Bom twice", info + head + tar_member("Bom", bom) + payload, "Bom: appears twice"},
      {"a payload file twice", info + head + payload + tar_member("Payload/Library/tool", "x", '0', 0755),
       "Payload/Library/tool: appears twice"},
      {"a payload folder twice", info + head + payload + tar_member("Payload/Library/", "", '5', 0755),
       "Payload/Library: appears twice"},
      {"an enormous PackageInfo", tar_member("PackageInfo", huge_info) + head + payload, "PackageInfo: holds 65"},
      {"PackageInfo a link", tar_member("PackageInfo", "", '2', 0777, "/etc/passwd") + head + payload,
       "PackageInfo: not a plain file"},
      {"PackageInfo a folder", tar_member("PackageInfo", "", '5', 0755) + head + payload,
       "PackageInfo: not a plain file"},
      {"Signature a FIFO", info + tar_member("Bom", bom) + tar_member("Signature", "", '6') + payload,
       "Signature: not a plain file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path file = dir.path / (std::string(row.what) + ".pkg");
    std::ofstream(file, std::ios::binary) << row.tar + kestrella_testing::tar_end();
    const auto read = platform_pkg::read_package(file.string());
    const auto streamed = platform_pkg::verify_package_file(file.string(), maker.public_key);
    if (row.error.empty()) {
      EXPECT_TRUE(read) << read.error();
      EXPECT_TRUE(streamed) << streamed.error();
      continue;
    }
    ASSERT_FALSE(read);
    ASSERT_FALSE(streamed);
    EXPECT_NE(read.error().find(row.error), std::string::npos) << read.error();
    EXPECT_NE(streamed.error().find(row.error), std::string::npos) << streamed.error();
  }
  // A folder's header members: plain files within their limits, never
  // followed through a link.
  const std::vector<Row> folders = {
      {"no PackageInfo", "", "the package has no PackageInfo"},
      {"PackageInfo a link", "", "PackageInfo: "},
      {"an enormous PackageInfo", "", "PackageInfo: holds 65"},
  };
  // These rows leave the tar text empty, since each starts from a good expanded package and spoils
  // its PackageInfo on disk.
  for (const Row& row : folders) {
    SCOPED_TRACE(std::string("folder: ") + row.what);
    const fs::path folder = dir.path / (std::string(row.what) + ".mpkg");
    ASSERT_TRUE(platform_pkg::expand({kInfo, bom, signature, sample()}, folder.string()));
    // Removed in every row: for the first this is the whole change, and for the link row the name
    // must be free or create_symlink fails.
    fs::remove(folder / "PackageInfo");
    // The string_view makes this compare the text; two const char pointers would compare by
    // address. The link's target is not created in this test, and the row expects an error that
    // begins with the member's name, so even a dangling link must not be reported as a missing
    // PackageInfo.
    if (std::string_view(row.what) == "PackageInfo a link")
      fs::create_symlink(dir.path / "a.pkg", folder / "PackageInfo");
    if (std::string_view(row.what) == "an enormous PackageInfo") std::ofstream(folder / "PackageInfo") << huge_info;
    const auto read = platform_pkg::read_package(folder.string());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(row.error), std::string::npos) << read.error();
  }
}
