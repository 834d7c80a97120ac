/*
 * Defines the fixed-width types, C structs and numeric codes by which programs name audio objects
 * and read or set their properties. An AudioObjectID says which object is meant, an
 * AudioObjectPropertyAddress says which of its properties, and the value travels as a block of
 * bytes with a size. Field order and padding of the structs are therefore part of the contract on
 * both sides. FourCC turns readable text into most of the codes at compile time, so they work in
 * enums and case labels. Some selectors share a code across object classes, so a selector has
 * meaning only together with the object it is sent to.
 */
#pragma once
// Declarations of the audio-object world that Kestrella is written against.
//
// This is the stand-in for the operating system's audio headers: the same
// names, layouts and four-character codes that the plug-in, the daemon and the
// UI use, written for this Linux build. Values are the documented constants
// of that API; nothing here is product code.

#include <cstddef>
#include <cstdint>

extern "C" {

using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt16 = std::int16_t;
using SInt32 = std::int32_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using OSStatus = std::int32_t;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// A property is found by all three fields together: input and output volume can differ in mScope
// alone, and a per-channel value differs in mElement. The struct is 12 bytes with no padding.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// For linear PCM the sizes must agree. Interleaved stereo Float32 has 32 bits and 2 channels, so
// mBytesPerFrame is 2 * 4 = 8, mFramesPerPacket is 1 and mBytesPerPacket is 8. With the
// non-interleaved flag the byte sizes describe one channel, so both are 4.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};

struct AudioStreamPacketDescription {
  SInt64 mStartOffset;
  UInt32 mVariableFramesInPacket;
  UInt32 mDataByteSize;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  // Counts bytes, not frames: 512 frames of interleaved stereo Float32 take 512 * 2 * 4 = 4096.
  UInt32 mDataByteSize;
  void* mData;
};

// sizeof covers one buffer. For N buffers, allocate offsetof(AudioBufferList, mBuffers) + N *
// sizeof(AudioBuffer); on a 64-bit build two buffers take 8 + 2 * 16 = 40 bytes, the 8 including 4
// of padding after the count.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];  // variable length
};

struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};

// Which time fields may be read depends on mFlags: with 3 set, mSampleTime and mHostTime hold
// values and mRateScalar must be ignored.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

enum : UInt32 {
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
  kAudioTimeStampRateScalarValid = 1u << 2,
};

struct AudioChannelDescription {
  UInt32 mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};

// A stereo layout with two descriptions needs 12 + 2 * 20 = 52 bytes, while sizeof gives 32, room
// for one. Code that fills or copies a layout must size it from mNumberChannelDescriptions.
struct AudioChannelLayout {
  UInt32 mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];  // variable length
};

enum : UInt32 {
  // Tag 0 tells the reader to take the channels from mChannelDescriptions; the next two values
  // belong in mChannelLabel instead, though they share this enum.
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
};

}  // extern "C"

// Four-character codes are big-endian 32-bit values: 'nope' == 0x6E6F7065.
constexpr UInt32 FourCC(const char (&s)[5]) {
  // The array parameter accepts four characters plus the terminator, so a shorter or longer
  // literal fails to compile and short codes carry a space, as in "uid ". Going through UInt8
  // keeps a char above 0x7F from sign-extending into the higher bytes, and UInt32 keeps the shift
  // by 24 unsigned. For "stop" the bytes 0x73, 0x74, 0x6F and 0x70 give 0x73746F70.
  return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) | UInt32(UInt8(s[3]));
}

// ---- status codes ----
constexpr OSStatus kAudioHardwareNoError = 0;
// The one negative status here; the FourCC ones begin with an ASCII byte below 0x80, so they are
// positive as OSStatus. Callers must test for equality with zero, since a test for less than zero
// would miss "stop", 1937010544.
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(FourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(FourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(FourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(FourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(FourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(FourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(FourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(FourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(FourCC("unop"));
constexpr OSStatus kAudioHardwareNotReadyError = OSStatus(FourCC("nrdy"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(FourCC("!dat"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(FourCC("!hog"));

// ---- well-known objects ----
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// ---- scopes and elements ----
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = FourCC("ptru");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = FourCC("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All ones, not "****" as for scope and selector. Zero is already taken by the main element.
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = FourCC("****");

// ---- classes ----
constexpr AudioClassID kAudioObjectClassID = FourCC("aobj");
constexpr AudioClassID kAudioSystemObjectClassID = FourCC("asys");
constexpr AudioClassID kAudioPlugInClassID = FourCC("aplg");
constexpr AudioClassID kAudioDeviceClassID = FourCC("adev");
constexpr AudioClassID kAudioStreamClassID = FourCC("astr");
constexpr AudioClassID kAudioControlClassID = FourCC("actl");
constexpr AudioClassID kAudioLevelControlClassID = FourCC("levl");
constexpr AudioClassID kAudioVolumeControlClassID = FourCC("vlme");
constexpr AudioClassID kAudioBooleanControlClassID = FourCC("togl");
constexpr AudioClassID kAudioMuteControlClassID = FourCC("mute");

// ---- object properties ----
constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = FourCC("bcls");
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = FourCC("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = FourCC("lmod");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak");
constexpr AudioObjectPropertySelector kAudioObjectPropertyElementName = FourCC("lchn");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = FourCC("ownd");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = FourCC("ctrl");
constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = FourCC("cust");

// ---- system object properties ----
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = FourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = FourCC("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = FourCC("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = FourCC("sOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = FourCC("uidd");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyPlugInList = FourCC("plg#");

// ---- plug-in object properties ----
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = FourCC("piid");
// The same code as kAudioHardwarePropertyDevices, and the translate selector below also matches
// its system-object twin. A handler must look at the object ID first, or it may answer for the
// wrong object.
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = FourCC("dev#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = FourCC("uidd");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = FourCC("box#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = FourCC("rsrc");

// ---- device properties ----
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = FourCC("akin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = FourCC("clkd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = FourCC("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC("sflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = FourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = FourCC("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
// The value is an array of AudioValueRange; a single fixed rate is a range with equal ends, such
// as 48000 to 48000.
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyActualSampleRate = FourCC("asrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = FourCC("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = FourCC("dch2");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = FourCC("srnd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = FourCC("ring");
// Equal to kAudioDevicePropertyZeroTimeStampPeriod, so one switch cannot have a case label for
// both: the duplicate value does not compile.
constexpr AudioObjectPropertySelector kAudioDevicePropertyRingBufferFrameSize = FourCC("ring");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = FourCC("icon");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockAlgorithm = FourCC("clok");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockIsStable = FourCC("cstb");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = FourCC("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = FourCC("fsz#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = FourCC("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = FourCC("sfmt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = FourCC("volm");
constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = FourCC("mute");
// Bluetooth devices without a volume element expose only this one (through
// the AudioHardwareService functions).
constexpr AudioObjectPropertySelector kAudioHardwareServiceDeviceProperty_VirtualMainVolume = FourCC("vmvc");

// ---- stream properties ----
constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = FourCC("sact");
// The value is 1 for an input stream and 0 for output.
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = FourCC("term");
// Channels count from 1: on a device with two stereo output streams, the second starts at channel
// 3.
constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = FourCC("schn");
// Has the code of the device latency but holds the stream's own share, which adds to it: 100
// device frames and 20 stream frames make 120.
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = FourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = FourCC("pft ");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pfta");
constexpr UInt32 kAudioStreamTerminalTypeSpeaker = FourCC("spkr");

// ---- control properties ----
constexpr AudioObjectPropertySelector kAudioControlPropertyScope = FourCC("cscp");
constexpr AudioObjectPropertySelector kAudioControlPropertyElement = FourCC("celm");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = FourCC("lcsv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = FourCC("lcdv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = FourCC("lcdr");
// The caller's buffer is both input and output: it holds the scalar on entry and the decibel value
// on return, so a handler must read it before writing.
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = FourCC("lcsd");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = FourCC("lcds");
constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = FourCC("bcvl");

// ---- transport types ----
constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = FourCC("bltn");
constexpr UInt32 kAudioDeviceTransportTypeAggregate = FourCC("grup");
constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCC("virt");
constexpr UInt32 kAudioDeviceTransportTypePCI = FourCC("pci ");
constexpr UInt32 kAudioDeviceTransportTypeUSB = FourCC("usb ");
// The four digit characters, 0x31333934, not the integer 1394.
constexpr UInt32 kAudioDeviceTransportTypeFireWire = FourCC("1394");
constexpr UInt32 kAudioDeviceTransportTypeBluetooth = FourCC("blue");
// Separate from the classic Bluetooth value, so a test for either kind of Bluetooth device must
// check both.
constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = FourCC("blea");
constexpr UInt32 kAudioDeviceTransportTypeHDMI = FourCC("hdmi");
constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = FourCC("dprt");
constexpr UInt32 kAudioDeviceTransportTypeAirPlay = FourCC("airp");
constexpr UInt32 kAudioDeviceTransportTypeAVB = FourCC("eavb");
constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = FourCC("thun");

// ---- formats ----
constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
// Bit 4 is skipped, so this is 32. Each channel then has its own AudioBuffer: stereo gives two
// buffers with mNumberChannels 1.
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;
// Works out as 1 | 8 = 9. The big-endian bit is clear, so it describes native samples on a
// little-endian host.
constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
