#include "helper_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "safe_fs.hpp"

namespace kestrella_installer {

HelperLog::HelperLog(std::string dir, std::string name, std::uint64_t max_bytes)
    : dir_(std::move(dir)), name_(std::move(name)), path_(dir_ + "/" + name_), max_bytes_(max_bytes) {}

void HelperLog::append(const std::string& line) {
  const std::string data = line + "\n";
  std::lock_guard lock(mutex_);
  // The folder is opened anew for every line (it may have been removed), and
  // never through a link.
  auto dir = open_or_create_dirs(dir_, false, 0, 0);
  if (!dir) return;
  const int fd =
      ::openat(dir->get(), name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  Fd file(fd);
  struct stat st {};
  // Only a plain file of our own, with no other name, is written to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  [[maybe_unused]] const auto n = ::write(fd, data.data(), data.size());
  if (static_cast<std::uint64_t>(st.st_size) + data.size() >= max_bytes_) {
    const std::string old = name_ + ".1";
    ::renameat(dir->get(), name_.c_str(), dir->get(), old.c_str());
  }
}

}  // namespace kestrella_installer
