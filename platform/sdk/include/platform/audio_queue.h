#pragma once
// Output audio queues: a process hands buffers to a queue bound to a device;
// the queue calls back on its own thread (paced by the device) when a buffer
// has been played and can be refilled.
//
// Formats: interleaved linear PCM, 32-bit float or 16-bit signed integer.
// Callbacks always run on the queue's own thread (a run loop passed to
// AudioQueueNewOutput is not used). Without a current device the queue plays
// on the default output device of the moment it starts. A queue whose device
// goes away stops calling back.

#include "platform/core_audio_types.h"
#include "platform/core_foundation.h"

extern "C" {

using AudioQueueRef = struct OpaqueAudioQueue*;
using AudioQueuePropertyID = UInt32;

struct AudioQueueBuffer {
  const UInt32 mAudioDataBytesCapacity;
  void* const mAudioData;
  UInt32 mAudioDataByteSize;
  void* mUserData;
  const UInt32 mPacketDescriptionCapacity;
  AudioStreamPacketDescription* const mPacketDescriptions;
  UInt32 mPacketDescriptionCount;
};
using AudioQueueBufferRef = AudioQueueBuffer*;

using AudioQueueOutputCallback = void (*)(void* inUserData, AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);

// The device a queue plays on, as a CFStringRef holding the device UID.
constexpr AudioQueuePropertyID kAudioQueueProperty_CurrentDevice = FourCC("aqcd");
constexpr AudioQueuePropertyID kAudioQueueProperty_IsRunning = FourCC("aqrn");

constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
constexpr OSStatus kAudioQueueErr_BufferEmpty = -66686;
constexpr OSStatus kAudioQueueErr_InvalidDevice = -66680;
constexpr OSStatus kAudioQueueErr_InvalidProperty = -66685;
constexpr OSStatus kAudioQueueErr_InvalidQueueType = -66679;
constexpr OSStatus kAudioQueueErr_CannotStart = -66681;
constexpr OSStatus kAudioQueueErr_InvalidParameter = -66682;
constexpr OSStatus kAudioQueueErr_InvalidPropertySize = -66683;
constexpr OSStatus kAudioQueueErr_BufferInQueue = -66678;
constexpr OSStatus kAudioFormatUnsupportedDataFormatError = OSStatus(FourCC("fmt?"));

OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                             UInt32 inFlags, AudioQueueRef* outAQ);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer);
OSStatus AudioQueueFreeBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32 inNumPacketDescs,
                                 const AudioStreamPacketDescription* inPacketDescs);
// Setting the current device while the queue runs moves it to that device.
OSStatus AudioQueueSetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, const void* inData, UInt32 inDataSize);
// 'aqrn' (UInt32) and 'aqcd' (a new CFStringRef the caller releases; null
// while the queue follows the default output device).
OSStatus AudioQueueGetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, void* outData, UInt32* ioDataSize);
OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp* inStartTime);
// With inImmediate true, no callback runs after this returns.
OSStatus AudioQueueStop(AudioQueueRef inAQ, Boolean inImmediate);
OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean inImmediate);

}  // extern "C"
