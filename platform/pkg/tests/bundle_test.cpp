// The maker's signature of a bundle folder, package headers that claim more
// than the file holds, and the receipts and versions of installed packages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "kestrella_testing/tar.hpp"
#include "platform_pkg/bundle.hpp"
#include "platform_pkg/package.hpp"

namespace bundle_test {

namespace fs = std::filesystem;

namespace {

// Gives one test its own folder and removes it when the object leaves scope, which also covers a
// test that an ASSERT ends early.
struct BundleDir {
  fs::path path;
  BundleDir() {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/bundle-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links to /etc/passwd
  // made in the tests leave their target alone.
  ~BundleDir() { fs::remove_all(path); }
};

// Replaces a file that exists and creates missing parent folders, so rows use it both to change a
// file and to add one. The temporary stream is closed at the end of the statement, before the next
// call looks at the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The bundle before signing: six entries below its root, with 200000 bytes in Plugin alone. The
// limits test depends on both figures.
void make_bundle(const fs::path& b) {
  write(b / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  write(b / "Contents/MacOS/Plugin", std::string(200000, 'p'));
  fs::create_directories(b / "Contents/Resources/empty");
}

// Opens the folder for verify_bundle, which takes a descriptor and not a path. The result is kept
// in a variable so that the descriptor is closed whether the check passes or fails.
std::expected<void, std::string> verify(const fs::path& b, const std::string& key) {
  const int fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open");
  auto r = platform_pkg::verify_bundle(fd, key);
  ::close(fd);
  return r;
}

using kestrella_testing::tar_header;
using kestrella_testing::tar_member;

}  // namespace

TEST(BundleSignature, OnlyTheSignedTreeOfPlainFilesAndFoldersVerifies) {
  BundleDir dir;
  const auto maker = platform_pkg::generate_key();
  const auto stranger = platform_pkg::generate_key();
  // One change made after signing, and the key and outcome of the check that follows it.
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool verifies;
    std::string key;
  };
  // The first three rows leave the tree alone and vary the key; the others use the maker's key and
  // vary the tree. The hard-link row changes no name or byte inside the bundle: it only raises the
  // link count of Info.plist from 1 to 2, and that alone must fail the check.
  const std::vector<Row> rows = {
      {"as signed", [](const fs::path&) {}, true, maker.public_key},
      {"another key", [](const fs::path&) {}, false, stranger.public_key},
      {"not a key", [](const fs::path&) {}, false, "bm90IGEga2V5"},
      {"one byte changed", [](const fs::path& b) { write(b / "Contents/MacOS/Plugin", std::string(200000, 'q')); },
       false, maker.public_key},
      {"a file added", [](const fs::path& b) { write(b / "Contents/MacOS/extra.so", "x"); }, false, maker.public_key},
      {"a folder added", [](const fs::path& b) { fs::create_directories(b / "Contents/PlugIns"); }, false,
       maker.public_key},
      {"a file removed", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }, false, maker.public_key},
      {"a file made a link to itself",
       [](const fs::path& b) {
         // The link target is relative to Contents/MacOS, so ../real leads to Contents/real, the
         // moved file. Reading through the link would give the signed bytes, yet the check must
         // refuse it.
         fs::rename(b / "Contents/MacOS/Plugin", b / "Contents/real");
         fs::create_symlink("../real", b / "Contents/MacOS/Plugin");
       },
       false, maker.public_key},
      {"a link added", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/link"); }, false,
       maker.public_key},
      {"a FIFO added", [](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "Contents/fifo").c_str(), 0644), 0); }, false,
       maker.public_key},
      {"a signed file hard-linked elsewhere",
       [](const fs::path& b) { fs::create_hard_link(b / "Contents/Info.plist", b.parent_path() / "elsewhere"); }, false,
       maker.public_key},
      {"something beside the signature",
       [](const fs::path& b) { write(b / "Contents/_CodeSignature/payload.so", "x"); }, false, maker.public_key},
      {"the signature removed", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); }, false,
       maker.public_key},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets a numbered parent, such as 0/X.driver and 1/X.driver. The bundle name stays
    // the same, and a file put beside one bundle cannot meet another row's.
    const fs::path b = dir.path / std::to_string(n++) / "X.driver";
    make_bundle(b);
    // Signing has to succeed before the change, or a row that expects a refusal would pass merely
    // because there was no signature.
    ASSERT_TRUE(platform_pkg::sign_bundle(b.string(), maker.secret_key)) << row.what;
    row.change(b);
    const auto r = verify(b, row.key);
    EXPECT_EQ(r.has_value(), row.verifies) << row.what << (r ? "" : ": " + r.error());
  }
  // A bundle that holds a link cannot be signed either.
  const fs::path linked = dir.path / "linked.driver";
  make_bundle(linked);
  fs::create_symlink("/etc/passwd", linked / "Contents/link");
  EXPECT_FALSE(platform_pkg::sign_bundle(linked.string(), maker.secret_key));
}

TEST(BundleSignature, LimitsBoundWhatACheckReads) {
  BundleDir dir;
  const auto maker = platform_pkg::generate_key();
  const fs::path b = dir.path / "X.driver";
  make_bundle(b);
  ASSERT_TRUE(platform_pkg::sign_bundle(b.string(), maker.secret_key));
  // One descriptor serves all three calls, so a check must not depend on where an earlier one left
  // off reading. The first call, with the default limits, shows that the bundle itself is good.
  const int fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(platform_pkg::verify_bundle(fd, maker.public_key));
  // 100000 is below the 200000 bytes of Plugin, while 10000 is far above the number of entries, so
  // the first limit has to cause the refusal.
  EXPECT_FALSE(platform_pkg::verify_bundle(fd, maker.public_key, {100000, 10000}));
  // The reverse case: 1u << 30 is far above the bundle's bytes, but 3 is below the six entries
  // that make_bundle creates.
  EXPECT_FALSE(platform_pkg::verify_bundle(fd, maker.public_key, {1u << 30, 3}));
  ::close(fd);
}

// A 2.5 KB package whose header claims a 1 TiB member: refused with an
// error, nothing allocated for the claim.
TEST(PackageFile, AMemberLargerThanTheFileIsRefusedBeforeAnythingIsAllocated) {
  BundleDir dir;
  const auto maker = platform_pkg::generate_key();
  const fs::path file = dir.path / "huge.pkg";
  // The last header claims 1ull << 40 bytes and only 1024 follow it.
  std::string tar = tar_member("PackageInfo", "<plist/>") + tar_member("Bom", "644 - x\n") +
                    tar_header("Payload/huge", 1ull << 40) + std::string(1024, 'x');
  std::ofstream(file, std::ios::binary) << tar;
  ASSERT_LT(fs::file_size(file), 4096u);
  const auto read = platform_pkg::read_package(file.string());
  ASSERT_FALSE(read);
  // The error must give the member and its claimed size, 1 << 40 = 1099511627776, which ties the
  // refusal to the claim and not to some other defect.
  EXPECT_NE(read.error().find("Payload/huge: declares 1099511627776 bytes"), std::string::npos) << read.error();
  EXPECT_FALSE(platform_pkg::verify_package_file(file.string(), maker.public_key));
  // The same claim for a small member of the header.
  const fs::path bom = dir.path / "bom.pkg";
  std::ofstream(bom, std::ios::binary) << tar_member("PackageInfo", "<plist/>") + tar_header("Bom", 1ull << 40) +
                                              std::string(1024, 'x');
  EXPECT_FALSE(platform_pkg::read_package(bom.string()));
  EXPECT_FALSE(platform_pkg::verify_package_file(bom.string(), maker.public_key));
}

TEST(PackageReceipts, VersionsAndIdentitiesAsTheInstallerRecordsThem) {
  struct Row {
    const char* a;
    const char* b;
    // The exact result expected: -1 when a is older, 0 when they are equal, 1 when a is newer.
    int order;
  };
  // Parts between dots compare as numbers: 1.10 is newer than 1.9 because 10 > 9, though as text
  // it would sort first. Missing parts count as zero, so 1.0 equals 1 and an empty version equals
  // 0. The row with x puts a part that is no number below 1.
  const Row rows[] = {{"1.0", "2.0", -1},  {"2.0", "1.0", 1},     {"1.10", "1.9", 1}, {"1.0", "1", 0},
                      {"1.0.1", "1.0", 1}, {"", "0", 0},          {"x", "1", -1},     {"2.0", "2.0.0", 0},
                      {"10", "9.99", 1},   {"0.1.37", "0.1.4", 1}};
  for (const Row& row : rows) {
    EXPECT_EQ(platform_pkg::compare_versions(row.a, row.b), row.order) << row.a << " vs " << row.b;
  }
  const std::string info =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>identifier</key><string>io.kestrella.pkg</string>"
      "<key>version</key><string>2.0</string></dict></plist>";
  const auto identity = platform_pkg::identity_of(info);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->identifier, "io.kestrella.pkg");
  EXPECT_EQ(identity->version, "2.0");
  // The identifier becomes the file name of the receipt, as the path checked below shows, so one
  // with a slash, a leading dot or no characters must be refused.
  for (const char* id : {"../../etc/passwd", ".hidden", "a/b", ""}) {
    EXPECT_FALSE(platform_pkg::identity_of(std::string("<plist version=\"1.0\"><dict><key>identifier</key><string>") +
                                           id + "</string></dict></plist>"))
        << id;
  }
  EXPECT_FALSE(platform_pkg::identity_of("<plist/>"));

  BundleDir dir;
  ::setenv("PLATFORM_ROOT", dir.path.c_str(), 1);
  // No receipt exists yet, so the version found further down can only come from the write_receipt
  // call between the two.
  EXPECT_FALSE(platform_pkg::installed_version("io.kestrella.pkg"));
  ASSERT_TRUE(platform_pkg::write_receipt(*identity));
  EXPECT_EQ(platform_pkg::installed_version("io.kestrella.pkg"), "2.0");
  EXPECT_TRUE(fs::exists(dir.path / "var/db/receipts/io.kestrella.pkg.plist"));
  ::unsetenv("PLATFORM_ROOT");
}

// The version a bundle names is read from its own Info.plist, never
// through a link.
TEST(BundleSignature, TheVersionABundleNames) {
  BundleDir dir;
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> version;
  };
  auto plist = [](const std::string& body) { return "<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n"; };
  // The lambdas hold dir and plist by reference, so they may run only inside this test. No row
  // signs its bundle: bundle_version must work without a signature.
  const std::vector<Row> rows = {
      {"a version",
       [&](const fs::path& b) {
         write(b / "Contents/Info.plist", plist("<key>CFBundleVersion</key><string>0.1.37</string>"));
       },
       "0.1.37"},
      {"none", [&](const fs::path& b) { write(b / "Contents/Info.plist", plist("")); }, std::nullopt},
      {"not a string",
       [&](const fs::path& b) {
         // The key is right but its value is an integer, which must count as no version and not be
         // turned into text.
         write(b / "Contents/Info.plist", plist("<key>CFBundleVersion</key><integer>2</integer>"));
       },
       std::nullopt},
      {"not XML", [&](const fs::path& b) { write(b / "Contents/Info.plist", "CFBundleVersion=9"); }, std::nullopt},
      {"no Info.plist", [&](const fs::path& b) { fs::create_directories(b / "Contents"); }, std::nullopt},
      {"Info.plist a link",
       [&](const fs::path& b) {
         // The target is a valid plist, so following the link would give 9.9 where the row expects
         // nothing.
         write(dir.path / "elsewhere.plist", plist("<key>CFBundleVersion</key><string>9.9</string>"));
         fs::create_directories(b / "Contents");
         fs::create_symlink(dir.path / "elsewhere.plist", b / "Contents/Info.plist");
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    // The row's description doubles as a folder name, so it has to be unique and free of slashes.
    const fs::path b = dir.path / row.what / "X.driver";
    fs::create_directories(b);
    row.make(b);
    const int fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform_pkg::bundle_version(fd), row.version) << row.what;
    ::close(fd);
  }
}

}  // namespace bundle_test
