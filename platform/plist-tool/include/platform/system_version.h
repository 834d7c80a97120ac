#pragma once
// The running system's version as major.minor.patch, the way the system
// reports its own product version: "ProductVersion" of
// map_path("/System/Library/CoreServices/SystemVersion.plist") when that
// file holds one, else the release numbers of the kernel (uname). Always
// three parts: a missing part is 0 ("14.5" gives "14.5.0").

#include <string>

namespace platform {

std::string system_version();
// "ProductVersion" of the mapped SystemVersion.plist as written there;
// empty when the file is missing, unreadable or holds none.
std::string product_version();
// The same rule on a given version text; "0.0.0" when it starts with no number.
std::string three_part_version(const std::string& text);

}  // namespace platform
