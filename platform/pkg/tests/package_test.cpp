#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform_pkg/package.hpp"

namespace fs = std::filesystem;
using platform_pkg::Member;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pkg-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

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
  ASSERT_TRUE(platform_pkg::write_package(file, "<plist/>", sample(), maker.secret_key));
  auto package = platform_pkg::read_package(file);
  ASSERT_TRUE(package) << package.error();
  EXPECT_TRUE(platform_pkg::verify_signature(*package, maker.public_key));
  EXPECT_FALSE(platform_pkg::verify_signature(*package, stranger.public_key));
  EXPECT_FALSE(platform_pkg::verify_signature(*package, "not base64"));

  // The expanded folder is the same package.
  ASSERT_TRUE(platform_pkg::expand(*package, (dir.path / "x.mpkg").string()));
  auto folder = platform_pkg::read_package((dir.path / "x.mpkg").string());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(platform_pkg::verify_signature(*folder, maker.public_key));

  ASSERT_TRUE(platform_pkg::install(*package, (dir.path / "root").string()));
  std::ifstream in(dir.path / "root/Library/tool");
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "#!/bin/sh");
  EXPECT_EQ(fs::status(dir.path / "root/Library/tool").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // Unsigned: no signature to verify.
  ASSERT_TRUE(platform_pkg::write_package((dir.path / "u.pkg").string(), "<plist/>", sample()));
  EXPECT_FALSE(
      platform_pkg::verify_signature(*platform_pkg::read_package((dir.path / "u.pkg").string()), maker.public_key));
}

TEST(Package, PayloadThatDiffersFromItsBomIsRefused) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  auto package = platform_pkg::Package{"<plist/>", platform_pkg::make_bom(sample()), std::nullopt, sample()};
  struct Row {
    const char* what;
    std::function<void(platform_pkg::Package&)> change;
  };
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
    auto changed = package;
    row.change(changed);
    const fs::path target = dir.path / row.what;
    EXPECT_FALSE(platform_pkg::install(changed, target.string())) << row.what;
    EXPECT_FALSE(fs::exists(target / "Library/tool")) << row.what;
  }
  auto escaping = package;
  escaping.payload.push_back({false, "../escape", 0644, "x"});
  escaping.bom = platform_pkg::make_bom(escaping.payload);
  EXPECT_FALSE(platform_pkg::install(escaping, (dir.path / "esc").string()));
  EXPECT_FALSE(fs::exists(dir.path / "escape"));
}

TEST(Package, StreamedCheckOfAPackageFile) {
  TempDir dir;
  const auto maker = platform_pkg::generate_key();
  const auto stranger = platform_pkg::generate_key();
  const std::string signed_file = (dir.path / "signed.pkg").string();
  const std::string unsigned_file = (dir.path / "unsigned.pkg").string();
  ASSERT_TRUE(platform_pkg::write_package(signed_file, "<plist/>", sample(), maker.secret_key));
  ASSERT_TRUE(platform_pkg::write_package(unsigned_file, "<plist/>", sample()));
  const std::string cut = (dir.path / "cut.pkg").string();
  fs::copy_file(signed_file, cut);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto ok = platform_pkg::verify_package_file(signed_file, maker.public_key);
  EXPECT_TRUE(ok) << ok.error();
  struct Row {
    const char* what;
    std::string file;
    std::string key;
  };
  const Row rows[] = {
      {"another key", signed_file, stranger.public_key},
      {"no signature", unsigned_file, maker.public_key},
      {"cut short", cut, maker.public_key},
      {"missing", (dir.path / "none.pkg").string(), maker.public_key},
      {"not a key", signed_file, "bm90IGEga2V5"},
  };
  for (const Row& row : rows) EXPECT_FALSE(platform_pkg::verify_package_file(row.file, row.key)) << row.what;
}
