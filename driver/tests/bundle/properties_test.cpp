// The property table the plug-in publishes, read and written through the
// loaded bundle.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "bundle_support.hpp"
#include "kestrella_testing/build_tree.hpp"

namespace {

using namespace driver_bundle_test;

// The four statuses mark different refusals in these tests: NOPE for a wrong size or a value or
// property that may not be written, WHO for an unknown selector, PROPERTIES_BAD_OBJECT for an
// unknown object, BAD_FORMAT for a rate or stream format the device does not offer.
constexpr OSStatus NOPE = kAudioHardwareIllegalOperationError;
constexpr OSStatus WHO = kAudioHardwareUnknownPropertyError;
constexpr OSStatus PROPERTIES_BAD_OBJECT = kAudioHardwareBadObjectError;
constexpr OSStatus BAD_FORMAT = kAudioDeviceUnsupportedFormatError;
constexpr UInt32 GLOB = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 OUTP = kAudioObjectPropertyScopeOutput;
constexpr UInt32 INPT = kAudioObjectPropertyScopeInput;

// Every test starts from a freshly loaded plug-in with the device published and the change record
// emptied of what initialize announced, so defaults such as full volume and 48000 Hz can be relied
// on.
class Properties : public BundleFixture {
 protected:
  void SetUp() override {
    BundleFixture::SetUp();
    install_app();
    load(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR));
    ASSERT_EQ(initialize(), 0);
    changes_.take();
  }
};

// Reduces a result to its status, 0 on success, so queries returning different value types can be
// compared with one expected code.
template <class T>
OSStatus status_of(const std::expected<T, OSStatus>& result) {
  return result ? 0 : result.error();
}

using Value = std::variant<std::monostate, UInt32, Float32, Float64>;

// One expectation of the table. With a nonzero status, size and value are not looked at; an empty
// value means that the size is checked but not the content.
struct Row {
  AudioObjectID object;
  const char* selector;
  UInt32 scope;
  OSStatus status;  // of the size and the data
  UInt32 size;
  // The type held here also selects how the returned bytes are decoded, so a row must use the
  // property's own type, such as Float64 for a rate.
  Value value;
};

TEST_F(Properties, TableOfSizesValuesAndStatuses) {
  // Sizes follow from the element sizes: nsr# is 5 ranges of 16 bytes, 80; pfta is 5 ranged
  // descriptions of 56, 280; ownd is 3 ids of 4, 12. A string counts as one 8-byte reference.
  const Row rows[] = {
      {1, "bcls", GLOB, 0, 4, UInt32{FourCC("aobj")}},
      {1, "clas", GLOB, 0, 4, UInt32{FourCC("aplg")}},
      {1, "dev#", GLOB, 0, 4, UInt32{2}},
      {1, "box#", GLOB, 0, 0, {}},
      {1, "piid", GLOB, 0, 8, {}},
      {1, "rsrc", GLOB, 0, 8, {}},
      {1, "foo ", GLOB, WHO, 0, {}},
      {2, "bcls", GLOB, 0, 4, UInt32{FourCC("aobj")}},
      {2, "clas", GLOB, 0, 4, UInt32{FourCC("adev")}},
      {2, "stdv", GLOB, 0, 4, UInt32{1}},
      {2, "tran", GLOB, 0, 4, UInt32{FourCC("virt")}},
      {2, "nsrt", GLOB, 0, 8, Float64{48000.0}},
      {2, "asrt", GLOB, 0, 8, Float64{48000.0}},
      {2, "nsr#", GLOB, 0, 80, {}},
      {2, "fsiz", GLOB, 0, 4, UInt32{512}},
      {2, "fsz#", GLOB, 0, 16, {}},
      {2, "dch2", GLOB, 0, 8, {}},
      {2, "srnd", OUTP, 0, 52, {}},
      {2, "livn", GLOB, 0, 4, UInt32{1}},
      {2, "goin", GLOB, 0, 4, UInt32{1}},
      {2, "dflt", GLOB, 0, 4, UInt32{1}},
      {2, "sflt", GLOB, 0, 4, UInt32{0}},
      {2, "ltnc", OUTP, 0, 4, UInt32{32}},
      {2, "saft", OUTP, 0, 4, UInt32{32}},
      {2, "clkd", GLOB, 0, 4, UInt32{FourCC("KSTR")}},
      {2, "clok", GLOB, 0, 4, UInt32{0}},
      {2, "ring", GLOB, 0, 4, UInt32{512}},
      {2, "stm#", INPT, 0, 0, {}},
      {2, "stm#", OUTP, 0, 4, UInt32{4}},
      {2, "slay", OUTP, 0, 24, {}},
      {2, "ctrl", GLOB, 0, 8, {}},
      {2, "ownd", INPT, 0, 0, {}},
      {2, "ownd", GLOB, 0, 12, {}},
      {2, "akin", GLOB, 0, 4, UInt32{2}},
      {2, "hidn", GLOB, 0, 4, UInt32{0}},
      {2, "icon", GLOB, 0, 8, {}},
      {2, "volm", OUTP, 0, 4, Float32{1.0f}},
      {2, "mute", OUTP, 0, 4, UInt32{0}},
      {2, "lisa", GLOB, WHO, 0, {}},
      {2, "foo ", GLOB, WHO, 0, {}},
      {3, "sdir", GLOB, 0, 4, UInt32{1}},
      {3, "stdv", GLOB, 0, 4, UInt32{2}},
      {4, "bcls", GLOB, 0, 4, UInt32{FourCC("aobj")}},
      {4, "clas", GLOB, 0, 4, UInt32{FourCC("astr")}},
      {4, "sdir", GLOB, 0, 4, UInt32{0}},
      {4, "term", GLOB, 0, 4, UInt32{FourCC("spkr")}},
      {4, "schn", GLOB, 0, 4, UInt32{1}},
      {4, "ltnc", GLOB, 0, 4, UInt32{32}},
      {4, "sact", GLOB, 0, 4, UInt32{0}},
      {4, "sfmt", GLOB, 0, 40, {}},
      {4, "pfta", GLOB, 0, 280, {}},
      {4, "volm", GLOB, WHO, 0, {}},
      {5, "bcls", GLOB, 0, 4, UInt32{FourCC("lvel")}},
      {5, "clas", GLOB, 0, 4, UInt32{FourCC("vlme")}},
      {5, "cscp", GLOB, 0, 4, UInt32{FourCC("outp")}},
      {5, "celm", GLOB, 0, 4, UInt32{0}},
      {5, "lcsv", GLOB, 0, 4, Float32{1.0f}},
      {5, "lcdv", GLOB, 0, 4, Float32{0.0f}},
      {5, "lcdr", GLOB, 0, 16, {}},
      {5, "volm", GLOB, WHO, 0, {}},
      {6, "bcls", GLOB, 0, 4, UInt32{FourCC("togl")}},
      {6, "clas", GLOB, 0, 4, UInt32{FourCC("mute")}},
      {6, "stdv", GLOB, 0, 4, UInt32{2}},
      {6, "bcvl", GLOB, 0, 4, UInt32{0}},
      {7, "bcls", GLOB, PROPERTIES_BAD_OBJECT, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "object " << row.object << " '" << row.selector << "'");
    // Packs the characters with the first in the highest byte: "dev#" becomes 0x64657623. The cast
    // to UInt8 comes first because a negative char would otherwise spread its sign bits over the
    // other bytes.
    const UInt32 selector = (UInt32(UInt8(row.selector[0])) << 24) | (UInt32(UInt8(row.selector[1])) << 16) |
                            (UInt32(UInt8(row.selector[2])) << 8) | UInt32(UInt8(row.selector[3]));
    const auto a = addr(selector, row.scope);
    const auto size = bundle_->property_size(row.object, a);
    if (row.status != 0) {
      EXPECT_EQ(status_of(size), row.status);
      unsigned char sink[512];
      UInt32 io = sizeof sink;
      EXPECT_EQ(bundle_->get_property(row.object, a, sink, io), row.status);
      continue;
    }
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, row.size);
    // At least one byte, so that data() is a real pointer even for the empty lists.
    std::vector<unsigned char> data(std::max<UInt32>(row.size, 1));
    UInt32 io = row.size;
    ASSERT_EQ(bundle_->get_property(row.object, a, data.data(), io), 0);
    EXPECT_EQ(io, row.size);
    if (selector == kAudioPlugInPropertyBundleID) {  // a string the caller owns
      CFStringRef text = nullptr;
      std::memcpy(&text, data.data(), sizeof text);
      ASSERT_NE(text, nullptr);
      CFRelease(text);
    }
    // An empty value matches none of the branches. The numbers are compared exactly, without
    // tolerance.
    if (const auto* u = std::get_if<UInt32>(&row.value)) {
      UInt32 v = 0;
      std::memcpy(&v, data.data(), 4);
      EXPECT_EQ(v, *u);
    } else if (const auto* f = std::get_if<Float32>(&row.value)) {
      Float32 v = 0;
      std::memcpy(&v, data.data(), 4);
      EXPECT_EQ(v, *f);
    } else if (const auto* d = std::get_if<Float64>(&row.value)) {
      Float64 v = 0;
      std::memcpy(&v, data.data(), 8);
      EXPECT_EQ(v, *d);
    }
    // One byte short of the value: refused, nothing written.
    if (row.size > 0) {
      // The 0xAB filling reveals partial writes. Lists are covered too: 79 bytes for nsr# is
      // refused rather than cut to four ranges.
      std::vector<unsigned char> small(row.size - 1, 0xAB);
      UInt32 short_size = row.size - 1;
      EXPECT_EQ(bundle_->get_property(row.object, a, small.data(), short_size), NOPE);
      EXPECT_EQ(small, std::vector<unsigned char>(row.size - 1, 0xAB));
    }
  }
}

TEST_F(Properties, ValueLayouts) {
  const auto sfmt = bundle_->get<AudioStreamBasicDescription>(4, addr(kAudioStreamPropertyVirtualFormat));
  ASSERT_TRUE(sfmt);
  EXPECT_EQ(sfmt->mSampleRate, 48000.0);
  EXPECT_EQ(sfmt->mFormatID, kAudioFormatLinearPCM);
  // 9 is the float flag, 1, plus the packed flag, 8.
  EXPECT_EQ(sfmt->mFormatFlags, 9u);
  EXPECT_EQ(sfmt->mBytesPerFrame, 8u);
  EXPECT_EQ(sfmt->mFramesPerPacket, 1u);
  EXPECT_EQ(sfmt->mChannelsPerFrame, 2u);
  EXPECT_EQ(sfmt->mBitsPerChannel, 32u);

  auto formats = bundle_->get_array<AudioStreamRangedDescription>(4, addr(kAudioStreamPropertyAvailableVirtualFormats));
  ASSERT_TRUE(formats);
  ASSERT_EQ(formats->size(), 5u);
  EXPECT_EQ((*formats)[3].mFormat.mSampleRate, 96000.0);
  EXPECT_EQ((*formats)[3].mSampleRateRange.mMaximum, 96000.0);
  // A capacity of zero is not treated as too small here: the call succeeds and reports zero bytes,
  // unlike a size one byte short, which the table test expects to be refused.
  UInt32 none = 0;
  EXPECT_EQ(bundle_->get_property(4, addr(kAudioStreamPropertyAvailableVirtualFormats), formats->data(), none), 0);
  EXPECT_EQ(none, 0u);

  const auto rates = bundle_->get_array<AudioValueRange>(2, addr(kAudioDevicePropertyAvailableNominalSampleRates));
  ASSERT_TRUE(rates);
  std::vector<double> minimums;
  for (const auto& r : *rates) minimums.push_back(r.mMinimum);
  EXPECT_EQ(minimums, (std::vector<double>{44100, 48000, 88200, 96000, 192000}));

  const auto layout = bundle_->get_array<UInt32>(2, addr(kAudioDevicePropertyPreferredChannelLayout));
  ASSERT_TRUE(layout);
  // The layout is read as 32-bit words: 3 of header and 5 for each of the two channel descriptions
  // make 13. The labels therefore sit at 3 and 3 + 5 = 8.
  ASSERT_EQ(layout->size(), 13u);
  EXPECT_EQ((*layout)[2], 2u);  // two channel descriptions
  EXPECT_EQ((*layout)[3], kAudioChannelLabel_Left);
  EXPECT_EQ((*layout)[8], kAudioChannelLabel_Right);

  // Input stream 3 answers queries but is not listed among the device's objects.
  EXPECT_EQ(bundle_->get_array<UInt32>(2, addr(kAudioObjectPropertyOwnedObjects)), (std::vector<UInt32>{4, 5, 6}));
  EXPECT_EQ(bundle_->get_array<UInt32>(2, addr(kAudioObjectPropertyControlList)), (std::vector<UInt32>{5, 6}));
  // has_property and reading do not mirror each other: the table test reads the actual rate that
  // is denied here, and gets an unknown-property status for lisa, which is affirmed here.
  EXPECT_FALSE(bundle_->has_property(2, addr(kAudioDevicePropertyActualSampleRate)));
  EXPECT_TRUE(bundle_->has_property(2, addr(FourCC("lisa"))));
}

// Settable means that the property takes writes in principle; a given value can still be refused,
// as the buffer size fsiz is in the next test.
TEST_F(Properties, TheNineSettableSelectors) {
  struct Settable {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
  };
  for (const Settable s : {Settable{2, FourCC("volm")},
                           {2, FourCC("mute")},
                           {2, FourCC("nsrt")},
                           {2, FourCC("fsiz")},
                           {3, FourCC("sfmt")},
                           {4, FourCC("pft ")},
                           {4, FourCC("sact")},
                           {5, FourCC("lcsv")},
                           {6, FourCC("bcvl")}}) {
    EXPECT_EQ(bundle_->is_property_settable(s.object, addr(s.selector)), true) << s.object;
  }
  EXPECT_EQ(bundle_->is_property_settable(5, addr(FourCC("lcdv"))), false);
  EXPECT_EQ(bundle_->is_property_settable(2, addr(FourCC("lnam"))), false);
  EXPECT_EQ(status_of(bundle_->is_property_settable(2, addr(FourCC("foo ")))), WHO);
  // An unknown object gives the unknown-property status here, whereas the size query in the table
  // test gives the bad-object one.
  EXPECT_EQ(status_of(bundle_->is_property_settable(9, addr(FourCC("bcls")))), WHO);
}

TEST_F(Properties, VolumeMuteAndActivityChanges) {
  // A volume above the range is clamped: 1.7 becomes 1.0. What is set on the device is read back
  // from control 5, so both share one value.
  EXPECT_EQ(bundle_->set<Float32>(2, addr(kAudioDevicePropertyVolumeScalar, OUTP), 1.7f), 0);
  EXPECT_EQ(bundle_->get<Float32>(5, addr(kAudioLevelControlPropertyScalarValue)), 1.0f);
  EXPECT_EQ(bundle_->set<Float32>(5, addr(kAudioLevelControlPropertyScalarValue), 0.5f), 0);
  EXPECT_NEAR(bundle_->get<Float32>(5, addr(kAudioLevelControlPropertyDecibelValue)).value_or(0), -6.02f, 0.01f);
  EXPECT_EQ(bundle_->set<Float32>(2, addr(kAudioDevicePropertyVolumeScalar, OUTP), 0.00001f), 0);
  // 0.00001 would be -100 dB, but a volume above zero stops at -80; exact zero has its own value,
  // -96.
  EXPECT_NEAR(bundle_->get<Float32>(5, addr(kAudioLevelControlPropertyDecibelValue)).value_or(0), -80.0f, 0.01f);
  EXPECT_EQ(bundle_->set<Float32>(2, addr(kAudioDevicePropertyVolumeScalar, OUTP), 0.0f), 0);
  EXPECT_EQ(bundle_->get<Float32>(5, addr(kAudioLevelControlPropertyDecibelValue)), -96.0f);
  changes_.take();

  // A non-finite volume is refused and changes nothing.
  EXPECT_EQ(
      bundle_->set<Float32>(2, addr(kAudioDevicePropertyVolumeScalar, OUTP), std::numeric_limits<float>::quiet_NaN()),
      NOPE);
  EXPECT_EQ(bundle_->get<Float32>(2, addr(kAudioDevicePropertyVolumeScalar, OUTP)), 0.0f);
  const UInt16 two_bytes = 1;
  EXPECT_EQ(bundle_->set(2, addr(kAudioDevicePropertyVolumeScalar, OUTP), two_bytes), NOPE);
  EXPECT_TRUE(changes_.take().empty());

  // 5 is stored as 1, and one write announces both the device's mute and the value of control 6,
  // in this order.
  EXPECT_EQ(bundle_->set<UInt32>(2, addr(kAudioDevicePropertyMute, OUTP), 5), 0);
  EXPECT_EQ(bundle_->get<UInt32>(6, addr(kAudioBooleanControlPropertyValue)), 1u);
  EXPECT_EQ(changes_.take(), (std::vector<Change>{{2, FourCC("mute"), OUTP}, {6, FourCC("bcvl"), OUTP}}));

  // Activity is kept per stream: activating 3 leaves 4 at 0.
  EXPECT_EQ(bundle_->set<UInt32>(3, addr(kAudioStreamPropertyIsActive), 1), 0);
  EXPECT_EQ(bundle_->get<UInt32>(3, addr(kAudioStreamPropertyIsActive)), 1u);
  EXPECT_EQ(bundle_->get<UInt32>(4, addr(kAudioStreamPropertyIsActive)), 0u);

  EXPECT_EQ(bundle_->set<UInt32>(2, addr(kAudioDevicePropertyBufferFrameSize), 256), NOPE);
  EXPECT_EQ(bundle_->get<UInt32>(2, addr(kAudioDevicePropertyBufferFrameSize)), 512u);
  EXPECT_EQ(bundle_->set<UInt32>(2, addr(kAudioDevicePropertyLatency), 1), NOPE);
  // lisa can be written on the device, though reading it fails in the table test; on stream 4 it
  // is unknown.
  EXPECT_EQ(bundle_->set<UInt32>(2, addr(FourCC("lisa")), 0), 0);
  EXPECT_EQ(bundle_->set<UInt32>(4, addr(FourCC("lisa")), 0), WHO);
  EXPECT_EQ(bundle_->set<Float32>(5, addr(kAudioDevicePropertyVolumeScalar), 0.5f), WHO);
}

// Builds a packed linear PCM description; the flags are 9 for float and 12, signed integer 4 plus
// packed 8, otherwise. The byte counts use 4 bytes per channel whatever bits says.
AudioStreamBasicDescription float_format(double rate, UInt32 channels = 2, UInt32 bits = 32, bool is_float = true) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = is_float ? 9u : 12u;
  d.mBitsPerChannel = bits;
  d.mChannelsPerFrame = channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = d.mBytesPerPacket = channels * 4;
  return d;
}

TEST_F(Properties, SampleRateChangeIsAppliedAndAnnounced) {
  EXPECT_EQ(bundle_->set<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate), 96000.0), 0);
  // One rate change reports four properties in a fixed order, since the formats of stream 4
  // contain the rate as well.
  EXPECT_EQ(changes_.take(), (std::vector<Change>{{2, FourCC("nsrt"), GLOB},
                                                  {2, FourCC("asrt"), GLOB},
                                                  {4, FourCC("sfmt"), OUTP},
                                                  {4, FourCC("pft "), OUTP}}));
  EXPECT_EQ(bundle_->get<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate)), 96000.0);
  EXPECT_EQ(bundle_->get<Float64>(2, addr(kAudioDevicePropertyActualSampleRate)), 96000.0);
  EXPECT_EQ(bundle_->get<AudioStreamBasicDescription>(4, addr(kAudioStreamPropertyVirtualFormat))->mSampleRate,
            96000.0);

  for (const double refused : {22050.0, 96001.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(bundle_->set<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate), refused), BAD_FORMAT) << refused;
  }
  // The fraction is cut off, which gives the current rate; the call succeeds and announces
  // nothing.
  EXPECT_EQ(bundle_->set<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate), 96000.3), 0) << "same rate";
  EXPECT_TRUE(changes_.take().empty());
  EXPECT_EQ(bundle_->get<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate)), 96000.0);
  const UInt32 four_bytes = 0;
  EXPECT_EQ(bundle_->set(2, addr(kAudioDevicePropertyNominalSampleRate), four_bytes), NOPE);
}

TEST_F(Properties, StreamFormatRequests) {
  const auto sfmt = addr(kAudioStreamPropertyVirtualFormat, OUTP);
  // 44100.9 is truncated to 44100, and the device's rate follows the stream's. Rounding would give
  // 44101, which is not offered.
  EXPECT_EQ(bundle_->set(4, sfmt, float_format(44100.9)), 0);
  EXPECT_EQ(bundle_->get<Float64>(2, addr(kAudioDevicePropertyNominalSampleRate)), 44100.0);
  EXPECT_EQ(changes_.take().size(), 4u);
  EXPECT_EQ(bundle_->set(4, sfmt, float_format(176400)), BAD_FORMAT);
  EXPECT_EQ(bundle_->set(4, sfmt, float_format(48000, 1)), BAD_FORMAT) << "channel count is fixed";
  EXPECT_EQ(bundle_->set(4, sfmt, float_format(48000, 2, 16, true)), BAD_FORMAT) << "16-bit float";
  auto not_pcm = float_format(48000);
  not_pcm.mFormatID = FourCC("aac ");
  EXPECT_EQ(bundle_->set(4, sfmt, not_pcm), BAD_FORMAT);
  EXPECT_TRUE(changes_.take().empty());

  // Sent to input stream 3 and read from output stream 4: the two share the physical format. The
  // rate equals the current one, so it is the sample type that changes.
  EXPECT_EQ(bundle_->set(3, addr(kAudioStreamPropertyPhysicalFormat), float_format(44100, 2, 16, false)), 0);
  const auto now = bundle_->get<AudioStreamBasicDescription>(4, addr(kAudioStreamPropertyPhysicalFormat));
  EXPECT_EQ(now->mBitsPerChannel, 16u);
  EXPECT_EQ(now->mFormatFlags, 12u);
  // 2 channels of 2 bytes make 4. The request said 8, so the plug-in works out the size itself.
  EXPECT_EQ(now->mBytesPerFrame, 4u);
  // The description takes 40 bytes; with 39 the size error comes first, though the non-PCM id gave
  // BAD_FORMAT at full size.
  EXPECT_EQ(bundle_->set_property(4, sfmt, &not_pcm, 39), NOPE);
}

}  // namespace
