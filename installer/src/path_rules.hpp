#pragma once
// The helper's rules for the paths a caller hands over. validate_text() is
// the check of the text alone; the operations then open the object without
// following any symbolic link and check it again (safe_fs.hpp), so what was
// checked is what is used.

#include <string>
#include <string_view>
#include <vector>

namespace kestrella_installer {

// The folders a caller's files may come from: the users' temporary and
// cache folders and their homes (each mapped into the platform root, with
// a trailing "/", so the folder itself is not allowed), and `home`, the
// calling user's home from the user database, when it is given: on this
// platform homes need not lie under "/Users".
std::vector<std::string> allowed_prefixes(std::string_view home = {});

// "." and ".." removed lexically, repeated separators folded; links are not
// resolved. The input must be absolute.
std::string standardize(std::string_view absolute_path);

struct PathCheck {
  bool ok = false;
  std::string standardized;
  std::string refusal;  // the log line when refused
};

PathCheck validate_text(std::string_view path, std::string_view home = {});

// True when `real_path` (as the kernel names an opened object) lies below an
// allowed prefix.
bool in_allowed_location(std::string_view real_path, std::string_view home = {});

}  // namespace kestrella_installer
