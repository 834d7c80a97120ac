// The audio-object functions: argument checks, CFString conversion, and the
// call into the backend of the moment.

#include "platform/audio_object.h"

#include <cstring>
#include <string>

#include "backend.hpp"
#include "listeners.hpp"

namespace {

using platform::coreaudio::current_backend;
using platform::hal::PropertyData;
using platform::hal::Qualifier;

// Only the UID translations read a qualifier: a CFStringRef.
Qualifier make_qualifier(const AudioObjectPropertyAddress* address, UInt32 size, const void* data) {
  // Stays empty when the caller passes no qualifier. The address is dereferenced below without a
  // check, so callers must have rejected null before.
  Qualifier q;
  if (data == nullptr || size == 0) return q;
  // For this selector the qualifier data holds a string reference, not characters. Data too short
  // for a reference falls through and is passed on as raw bytes.
  if (address->mSelector == kAudioHardwarePropertyTranslateUIDToDevice && size >= sizeof(CFStringRef)) {
    CFStringRef text = nullptr;
    std::memcpy(&text, data, sizeof text);
    // A null reference, or a string for which CoreFoundation offers no direct UTF-8 pointer,
    // leaves the qualifier empty and is not reported as an error here.
    if (const char* chars = text ? CFStringGetCStringPtr(text, kCFStringEncodingUTF8) : nullptr) q.string = chars;
    return q;
  }
  // Copies the bytes, so the qualifier does not depend on the caller's memory.
  q.bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  return q;
}

// Shared by the AudioObject and AudioHardwareService getters, which differ only in the hw flag
// handed to the backend. On entry *io_size is the room at out, on success the number of bytes
// stored. When the backend fails, this function changes neither of them.
OSStatus get_data(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                  const void* qualifier, UInt32* io_size, void* out, bool hw) {
  if (address == nullptr || io_size == nullptr || out == nullptr) return kAudio_ParamError;
  PropertyData data;
  const OSStatus status =
      current_backend()->get(id, *address, make_qualifier(address, qualifier_size, qualifier), *io_size, &data, hw);
  if (status != kAudioHardwareNoError) return status;
  // The backend returns text as a plain string, but callers of this API expect a CFStringRef, so
  // what is stored at out is the reference and the size reported is that of the reference, not of
  // the text.
  if (data.string) {
    // The caller owns the new string.
    CFStringRef text = CFStringCreateWithCString(nullptr, data.string->c_str(), kCFStringEncodingUTF8);
    if (text == nullptr) return kAudioHardwareUnspecifiedError;
    std::memcpy(out, &text, sizeof text);
    *io_size = sizeof text;
    return kAudioHardwareNoError;
  }
  // Never copies more than the caller has room for: with room for 8 bytes and 12 from the backend,
  // the first 8 are stored and the size becomes 8.
  const UInt32 n = std::min<UInt32>(*io_size, UInt32(data.bytes.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  // The call still succeeds, with size 0.
  if (n > 0) std::memcpy(out, data.bytes.data(), n);
  *io_size = n;
  return kAudioHardwareNoError;
}

// Counterpart of get_data for both setters. Null data is accepted together with size 0 and reaches
// the backend as an empty value; null with any other size is a parameter error.
OSStatus set_data(AudioObjectID id, const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                  const void* qualifier, UInt32 size, const void* data, bool hw) {
  if (address == nullptr || (data == nullptr && size != 0)) return kAudio_ParamError;
  // A view, not a copy: the caller's data has to stay valid until the backend returns. The bytes
  // are not interpreted here, so a string reference in them is passed on as it is.
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), size);
  return current_backend()->set(id, *address, make_qualifier(address, qualifier_size, qualifier), bytes, hw);
}

}  // namespace

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  // The return type has no room for an error code, so a null address simply counts as "no such
  // property".
  if (inAddress == nullptr) return false;
  return current_backend()->has_property(inObjectID, *inAddress, false);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudio_ParamError;
  // The backend fills a bool while the caller's type is Boolean, hence the local. The caller's
  // variable is written only on success and otherwise keeps its old value.
  bool settable = false;
  const OSStatus status = current_backend()->is_settable(inObjectID, *inAddress, &settable, false);
  if (status == kAudioHardwareNoError) *outIsSettable = settable;
  return status;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
  if (inAddress == nullptr || outDataSize == nullptr) return kAudio_ParamError;
  // The caller's pointer goes straight to the backend, which writes the size itself; nothing is
  // fetched or converted here.
  return current_backend()->get_size(
      inObjectID, *inAddress, make_qualifier(inAddress, inQualifierDataSize, inQualifierData), outDataSize, false);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
  return get_data(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData, false);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
  return set_data(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData, false);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
  if (inAddress == nullptr || inListener == nullptr) return kAudio_ParamError;
  // The backend is asked first and the callback is recorded only if it agrees, so a refused object
  // or property leaves no entry behind in the listener table.
  const OSStatus status = current_backend()->listen(inObjectID, *inAddress);
  if (status != kAudioHardwareNoError) return status;
  platform::coreaudio::Listeners::instance().add(inObjectID, *inAddress, inListener, inClientData);
  return kAudioHardwareNoError;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
  if (inAddress == nullptr || inListener == nullptr) return kAudio_ParamError;
  // Takes the same four values as the registration, client data included, so pass exactly what was
  // given when adding. If the table reports no match, the caller gets the unknown-property error.
  // No backend call is made here.
  if (!platform::coreaudio::Listeners::instance().remove(inObjectID, *inAddress, inListener, inClientData)) {
    return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareNoError;
}

Boolean AudioHardwareServiceHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  if (inAddress == nullptr) return false;
  // From here on the AudioHardwareService functions repeat the ones above with the last argument
  // true, which is how the backend tells the two families apart. Keep the argument checks of each
  // pair in step.
  return current_backend()->has_property(inObjectID, *inAddress, true);
}

OSStatus AudioHardwareServiceIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                Boolean* outIsSettable) {
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudio_ParamError;
  bool settable = false;
  const OSStatus status = current_backend()->is_settable(inObjectID, *inAddress, &settable, true);
  // As in the AudioObject version, a failed query leaves the caller's variable alone.
  if (status == kAudioHardwareNoError) *outIsSettable = settable;
  return status;
}

OSStatus AudioHardwareServiceGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             UInt32 inQualifierDataSize, const void* inQualifierData,
                                             UInt32* ioDataSize, void* outData) {
  // A string obtained this way is also a new reference that the caller must release, since the
  // conversion happens in get_data.
  return get_data(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData, true);
}

OSStatus AudioHardwareServiceSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                             const void* inData) {
  // Null and size checks are left to set_data, so both setters reject the same arguments.
  return set_data(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData, true);
}

}  // extern "C"
