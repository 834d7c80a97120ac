#pragma once
// Removing files and folders without ever following a symbolic link. Every
// step works relative to a descriptor of the folder it is in (fstatat and
// openat with O_NOFOLLOW, unlinkat), and a folder is entered only through a
// descriptor that is checked to be the folder just looked at. A link planted
// in place of a file or folder, before or while a removal runs, is removed as
// a link (or left, when it is another user's) and never leads anywhere else.
//
// In a folder other users share (/tmp, the log folder) give the removing
// user as `owner`: only that user's entries are removed and only that user's
// folders entered; everything else is counted in `kept` and left as it is.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrella_core::files {

struct RemovalOptions {
  // When set, entries of other uids are neither removed nor entered.
  std::optional<uid_t> owner;
  // A folder at the name itself stays (emptied of what may be removed): a
  // folder that other users share. It is entered whoever owns it, since the
  // owner's own files inside are what is to go. Anything but a folder at the
  // name is removed like any other entry.
  bool keep_folder = false;
};

struct RemovalResult {
  bool found = false;       // something stood at the name
  std::size_t removed = 0;  // entries removed, folders included
  std::size_t kept = 0;     // entries of other users left in place
  std::error_code error;    // the first failure; the removal goes on past it
  std::string failed_path;  // where that failure happened
  bool ok() const { return !error; }
};

// Removes the entry `name` of the open folder `dir_fd`: a file, a link, a
// socket or a folder with everything in it. `display` names the entry in
// failed_path ("name" when empty). Nothing at the name is not a failure.
RemovalResult remove_at(int dir_fd, const std::string& name, const RemovalOptions& options = {},
                        const std::string& display = {});

// The same for the last component of `path`. The folders on the way to it
// are opened as the path names them (links in them followed: they belong to
// whoever laid the path out, such as a home folder under a link); only the
// last component is treated as above. A missing parent folder means nothing
// is there.
RemovalResult remove_path(const std::filesystem::path& path, const RemovalOptions& options = {});

}  // namespace kestrella_core::files
