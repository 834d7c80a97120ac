/*
 * Rereads AUDIOHOST_SOCKET on every call, with an empty value counting as unset.
 */
#include <cstdlib>

#include "backend.hpp"

namespace platform::coreaudio {

std::shared_ptr<Backend> current_backend() {
  const char* path = std::getenv("AUDIOHOST_SOCKET");
  if (path != nullptr && *path != '\0') return remote_backend(path);
  return in_process_backend();
}

}  // namespace platform::coreaudio
