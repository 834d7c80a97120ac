// The bottom layer: DeviceError texts, four-character codes, CFString
// conversion and the typed property reads.

#include <gtest/gtest.h>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/cfstring.hpp"
#include "coreaudio_utils/error.hpp"
#include "support.hpp"

namespace {

using coreaudio_utils::DeviceError;
using coreaudio_utils::error::fourcc_to_string;
using coreaudio_utils::error::status_to_string;
namespace cf = coreaudio_utils::cfstring;
namespace ao = coreaudio_utils::audio_object;
using namespace coreaudio_test;

constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;  // 'who?' = 2003332927

// A code is shown as text only if all four bytes are printable ASCII, 0x20 to 0x7E. The case
// 0x7E202020 uses both limits. A single byte outside them, 0x7F in front or 0x19 at the end, turns
// the whole code into hex.
TEST(FourCC, RendersPrintableCodesAsTextAndOthersAsHex) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  for (const Case& c : {Case{FourCC("dev#"), "dev#"}, Case{FourCC("who?"), "who?"}, Case{FourCC("uid "), "uid "},
                        Case{0, "0x00000000"}, Case{std::uint32_t(-50), "0xffffffce"}, Case{0x7E202020, "~   "},
                        Case{0x7F414141, "0x7f414141"}, Case{0x41414119, "0x41414119"}}) {
    EXPECT_EQ(fourcc_to_string(c.code), c.text) << std::hex << c.code;
  }
}

// The decimal number comes first, then the code in brackets, with quotes only around readable
// text. Zero stands alone.
TEST(FourCC, StatusShowsNumberAndCode) {
  EXPECT_EQ(status_to_string(kWho), "2003332927 ('who?')");
  EXPECT_EQ(status_to_string(-50), "-50 (0xffffffce)");
  EXPECT_EQ(status_to_string(0), "0");
}

// Property errors show the selector as a code but the status as a plain number, even where the
// status is itself a readable code. The selector keeps its quotes when it falls back to hex.
TEST(DeviceErrorText, EveryVariantHasItsFixedMessage) {
  struct Case {
    DeviceError error;
    const char* message;
  };
  const Case cases[] = {
      {DeviceError::not_found("BT-01"), "device not found: BT-01"},
      {DeviceError::property_query(FourCC("dev#"), kWho), "property query failed: 'dev#' (OSStatus 2003332927)"},
      {DeviceError::property_set(FourCC("mute"), kWho), "property set failed: 'mute' (OSStatus 2003332927)"},
      {DeviceError::property_query(FourCC("uid "), -50), "property query failed: 'uid ' (OSStatus -50)"},
      {DeviceError::property_set(0x00000001, 0), "property set failed: '0x00000001' (OSStatus 0)"},
      {DeviceError::cfstring_conversion("CFString has zero length"),
       "CFString conversion failed: CFString has zero length"},
      {DeviceError::no_devices(), "no output devices available"},
      {DeviceError::no_default_device(), "no default output device"},
      {DeviceError::not_ready("BT-01"), "device not ready: BT-01"},
      {DeviceError::set_default_failed("gone"), "failed to set default device: gone"},
      {DeviceError::core_audio("start failed", -50), "CoreAudio error: start failed (OSStatus -50)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The fmt formatter must give the same text as message().
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
}

// Unlike the message, this form prints the selector as its raw number: 'dev#' is 0x64657623, or
// 1684370979. Quotes inside strings are escaped, and a variant without fields is just its name.
TEST(DeviceErrorText, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(DeviceError::property_query(FourCC("dev#"), kWho).debug(),
            "PropertyQuery { selector: 1684370979, status: 2003332927 }");
  EXPECT_EQ(DeviceError::not_found("a\"b").debug(), "NotFound(\"a\\\"b\")");
  EXPECT_EQ(DeviceError::core_audio("x", 1).debug(), "CoreAudio { message: \"x\", status: 1 }");
  EXPECT_EQ(DeviceError::no_devices().debug(), "NoDevices");
}

// Covers a two-byte character and one that needs a surrogate pair in UTF-16. cfstring_to_string
// releases the string it is given, so the test must not release it again.
TEST(CFStringConversion, RoundTripsUnicode) {
  auto created = cf::string_to_cfstring("Kopfhörer 🎧");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(cf::cfstring_to_string(*created).value(), "Kopfhörer 🎧");
}

TEST(CFStringConversion, EmptyStringFailsAndIsStillReleased) {
  auto created = cf::string_to_cfstring("");
  ASSERT_TRUE(created.has_value());
  CFRetain(*created);  // keep it alive to look at its count afterwards
  // One reference from creation and one from the line above. The conversion must give up exactly
  // one of them, also when it fails, which leaves 1 for the final release.
  ASSERT_EQ(CFGetRetainCount(*created), 2);
  EXPECT_EQ(cf::cfstring_to_string(*created).error(), "CFString has zero length");
  EXPECT_EQ(CFGetRetainCount(*created), 1);
  CFRelease(*created);
}

// The same count on the success path: 2 after the retain, 1 after the conversion.
TEST(CFStringConversion, SuccessReleasesTheString) {
  CFStringRef string = *cf::string_to_cfstring("x");
  CFRetain(string);
  ASSERT_TRUE(cf::cfstring_to_string(string).has_value());
  EXPECT_EQ(CFGetRetainCount(string), 1);
  CFRelease(string);
}

TEST(CFStringConversion, TextWithZeroByteCreatesNothing) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length at 3. As a plain C string the text would end after the first
  // letter and the zero byte would never be seen.
  EXPECT_EQ(cf::string_to_cfstring("a\0b"sv).error(), "String contains null byte");
}

// An empty error means valid text. The index is where the bad sequence starts, and the byte count
// is how much of it was consumed before the fault. E2 82 is a good start of a three-byte
// character, so the letter after it gives 2 bytes; a lone C3 at the end of the text is called
// incomplete instead.
TEST(CFStringConversion, Utf8ErrorsAreDescribed) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  for (const Case& c : {Case{"plain", ""}, Case{"h\xC3\xA9", ""}, Case{"\xF0\x9F\x8E\xA7", ""},
                        Case{"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
                        Case{"a\xC3", "incomplete utf-8 byte sequence from index 1"},
                        Case{"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
                        Case{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
                        Case{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"}}) {   // overlong
    EXPECT_EQ(cf::utf8_error(c.bytes), c.error);
  }
}

// Keeps the base fixture's own configuration. The tests count on its three devices, among them
// BuiltInSpeakerDevice and USB-DAC-0001.
class AudioObjectRead : public MachineTest {};

TEST_F(AudioObjectRead, ReadsFixedSizeValues) {
  const auto id =
      ao::get_property<AudioObjectID>(kAudioObjectSystemObject, ao::address(kAudioHardwarePropertyDefaultOutputDevice));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, model().default_output());
  // This call passes selector, scope and element separately, where the one above passes a ready
  // address.
  const auto frames = ao::get_property<UInt32>(id_of("BuiltInSpeakerDevice"), kAudioDevicePropertyBufferFrameSize,
                                               kAudioObjectPropertyScopeGlobal, 0);
  EXPECT_EQ(frames.value(), 512u);
}

TEST_F(AudioObjectRead, FailureCarriesSelectorAndStatusUnchanged) {
  fail("system", kAudioHardwarePropertyDefaultOutputDevice, kWho);
  const auto id =
      ao::get_property<AudioObjectID>(kAudioObjectSystemObject, ao::address(kAudioHardwarePropertyDefaultOutputDevice));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), DeviceError::property_query(kAudioHardwarePropertyDefaultOutputDevice, kWho));
}

// Reading bytes takes two calls, one for the size and one for the data, and a failure of either
// gives the same kind of error.
TEST_F(AudioObjectRead, BytesFailOnEitherCall) {
  const auto devices = ao::address(kAudioHardwarePropertyDevices);
  for (const FailureOp op : {FailureOp::size, FailureOp::get}) {
    // A count of 1 means the failing read uses the failure up, so the next round and the read
    // after the loop start without it.
    fail("system", kAudioHardwarePropertyDevices, -50, 1, op);
    const auto bytes = ao::get_property_bytes(kAudioObjectSystemObject, devices);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), "property query failed: 'dev#' (OSStatus -50)");
  }
  // Three device ids of 4 bytes each, 12 bytes in all.
  EXPECT_EQ(ao::get_property_bytes(kAudioObjectSystemObject, devices).value().size(), 3 * sizeof(AudioObjectID));
}

// A size of zero is a valid answer and gives an empty result, not an error.
TEST_F(AudioObjectRead, EmptyPropertyMakesOnlyTheSizeQuery) {
  auto config = device("NO-RATES");
  config.available_rates.clear();
  ASSERT_TRUE(model().add_device(config).has_value());
  const AudioObjectID id = id_of("NO-RATES");
  fail("NO-RATES", kAudioDevicePropertyAvailableNominalSampleRates, -50);  // the next data read
  const auto rates = ao::address(kAudioDevicePropertyAvailableNominalSampleRates);
  EXPECT_EQ(ao::get_property_bytes(id, rates).value().size(), 0u);
  // The injected failure is still waiting: no data read was made.
  EXPECT_FALSE(ao::get_property<AudioValueRange>(id, rates).has_value());
}

TEST_F(AudioObjectRead, StringsAreConvertedAndAnEmptyOneIsAConversionError) {
  const auto uid = ao::get_property_string(id_of("USB-DAC-0001"), ao::address(kAudioDevicePropertyDeviceUID));
  EXPECT_EQ(uid.value(), "USB-DAC-0001");

  // The query for an empty name succeeds and only the conversion fails, so the error is a
  // conversion error. A failing query, as further down, gives a property error with its status.
  auto config = device("NAMELESS");
  config.name = "";
  ASSERT_TRUE(model().add_device(config).has_value());
  const auto name = ao::get_property_string(id_of("NAMELESS"), ao::address(kAudioObjectPropertyName));
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), DeviceError::cfstring_conversion("CFString has zero length"));

  fail("USB-DAC-0001", kAudioDevicePropertyDeviceUID, kWho);
  EXPECT_EQ(ao::get_property_string(id_of("USB-DAC-0001"), ao::address(kAudioDevicePropertyDeviceUID)).error(),
            DeviceError::property_query(kAudioDevicePropertyDeviceUID, kWho));
}

}  // namespace
