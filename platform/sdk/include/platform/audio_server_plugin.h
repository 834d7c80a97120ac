/*
 * Sets out the calls between the audio server and a driver bundle as two C structs of function
 * pointers, one for each direction. The factory gives the server a driver reference,
 * QueryInterface picks the interface by UUID, and Initialize supplies the host table through which
 * the driver reports changes and stores settings. Clients are added to a device before they start
 * IO. Within a cycle, an operation accepted through WillDoIOOperation runs as begin, do and end.
 * Object and client IDs, not pointers, tie these calls together.
 */
#pragma once
// The audio server's plug-in interface: the table of 22 operations a driver
// bundle hands to the audio server, and the host interface the server hands
// back at Initialize.

#include <sys/types.h>

#include "platform/core_audio_types.h"
#include "platform/core_foundation.h"

extern "C" {

using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;
constexpr HRESULT S_OK = 0;
// The literal is above the SInt32 maximum, so the cast wraps it to -2147483644 and the error tests
// as less than zero.
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004);

// "443ABAB8-E7B3-491A-B985-BEB9187030DB"
#define kAudioServerPlugInTypeUUIDString "443ABAB8-E7B3-491A-B985-BEB9187030DB"
// "EEA5773D-CC43-49F1-8E00-8F96E7D23B17": the driver interface itself.
#define kAudioServerPlugInDriverInterfaceUUIDString "EEA5773D-CC43-49F1-8E00-8F96E7D23B17"
// Slots 1 to 3 of the driver table have the IUnknown shape, so a driver can return the same table
// for this UUID and for the driver interface UUID.
#define kIUnknownUUIDString "00000000-0000-0000-C000-000000000046"

// Declared ahead because the table's own functions take the reference type. That reference is a
// pointer to a pointer to the table, so a call reads (*driver)->StartIO(driver, ...).
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;
// The host reference has one level of indirection less: a call reads host->PropertiesChanged(host,
// ...).
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

struct AudioServerPlugInClientInfo {
  // Comes back as inClientID in the IO calls, so it is the key for per-client state; one process
  // can have several clients.
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
};

struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainHostTime;
  AudioTimeStamp mDeviceHostTime;
};

// IO operations, in the order the server performs them in one cycle.
enum : UInt32 {
  kAudioServerPlugInIOOperationThread = FourCC("thrd"),
  kAudioServerPlugInIOOperationCycle = FourCC("cycl"),
  kAudioServerPlugInIOOperationReadInput = FourCC("read"),
  kAudioServerPlugInIOOperationConvertInput = FourCC("cinp"),
  kAudioServerPlugInIOOperationProcessInput = FourCC("pinp"),
  kAudioServerPlugInIOOperationProcessOutput = FourCC("pout"),
  kAudioServerPlugInIOOperationMixOutput = FourCC("mixo"),
  kAudioServerPlugInIOOperationProcessMix = FourCC("pmix"),
  kAudioServerPlugInIOOperationConvertMix = FourCC("cmix"),
  kAudioServerPlugInIOOperationWriteMix = FourCC("rite"),
};

struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress inAddresses[]);
  // Under the Core Foundation naming rule the caller owns what a Copy function returns and must
  // CFRelease it.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFTypeRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFTypeRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // This is a request, not the change itself. The driver keeps its old configuration until the
  // server calls PerformDeviceConfigurationChange with the same action and info, or drops the
  // request through AbortDeviceConfigurationChange.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

// Slot order matters: the server calls through this table by position.
struct AudioServerPlugInDriverInterface {
  void* _reserved;                                                                               // slot 0
  // The UUID comes by value as 16 bytes. A successful query adds a reference, which the caller
  // gives back through Release.
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);                // 1
  ULONG (*AddRef)(void* inDriver);                                                               // 2
  ULONG (*Release)(void* inDriver);                                                              // 3
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);  // 4
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);  // 5
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);               // 6
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);  // 7
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);  // 8
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);  // 9
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void* inChangeInfo);  // 10
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                         const AudioObjectPropertyAddress* inAddress);  // 11
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);  // 12
  // Tells the caller how much room GetPropertyData needs. A list can grow between the two calls,
  // so GetPropertyData must still keep within inDataSize.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);  // 13
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize,
                              void* outData);  // 14
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, const void* inData);              // 15
  // Starts and stops arrive per client. With clients 1 and 2 running, StopIO for client 1 must
  // leave the device running for client 2, so the driver has to count them.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);  // 16
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);   // 17
  // Sample time and host time describe the same instant, one zero-timestamp period apart from the
  // next: a period of 512 frames gives 0, 512, 1024. A new seed tells the server that the old
  // timeline no longer holds.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);  // 18
  // An in-place operation works on ioMainBuffer alone; otherwise DoIOOperation leaves its result
  // in ioSecondaryBuffer.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);  // 19
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);  // 20
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);  // 21
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);  // 22
};

// The factory every driver bundle exports. `requestedTypeUUID` is a CFUUIDRef.
using AudioServerPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);

}  // extern "C"

// The 22 operations and the reserved slot make 23 pointers, 184 bytes on a 64-bit build. An added
// or dropped slot stops the build, but two swapped slots keep the size and pass.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));
