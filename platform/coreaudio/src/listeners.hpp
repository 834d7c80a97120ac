#pragma once
// Property listeners of this process and the notification thread that calls
// them. Both backends post the changes they learn of; the thread calls every
// listener whose object and address match, with the matching addresses.

#include <cstdint>
#include <vector>

#include "platform/audio_object.h"
#include "platform_hal/model.hpp"

namespace platform::coreaudio {

class Listeners {
 public:
  static Listeners& instance();

  void add(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc,
           void* client_data);
  // False when no such registration exists. Waits until no call of it runs
  // (unless called from inside a listener on the notification thread).
  bool remove(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc,
              void* client_data);
  void post(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);
  // Drops every registration (a fresh in-process machine).
  void clear();
  [[nodiscard]] std::size_t count() const;
  // Blocks until everything posted so far has been delivered.
  void flush();

 private:
  Listeners();
  struct Impl;
  Impl* impl_;
};

}  // namespace platform::coreaudio
