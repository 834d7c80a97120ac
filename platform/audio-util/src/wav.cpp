/*
 * Writes and reads WAV files with 16-bit PCM or 32-bit float samples, using interleaved floats in
 * memory in both directions. WavWriter puts down a header for zero frames on open; each non-empty
 * append then adds samples and rewrites the header with the new total, so the file is readable
 * while it grows. close updates the header a last time and gives up the handle. write_wav runs
 * these steps for a single block, while read_wav loads a whole file, walks its chunks and converts
 * the samples.
 */
#include "platform_audio_util/wav.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace platform::audio_util {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Float files carry an 18-byte fmt chunk and a fact chunk; PCM a 16-byte fmt.
constexpr long kFloatHeaderSize = 12 + 8 + 18 + 8 + 4 + 8;
// RIFF preamble, fmt chunk header, fmt body and data chunk header: 44 bytes. The float sum above
// comes to 58.
constexpr long kPcmHeaderSize = 12 + 8 + 16 + 8;
// RIFF sizes are 32-bit. The spare 64 bytes leave room for what the RIFF size counts on top of the
// data, at most 58 - 8 = 50.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 64;

// Bytes are emitted low one first, as RIFF requires, whatever the byte order of the host.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before shifting; a promoted int holding 0x80 or more, shifted
// by 24, would reach the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint32_t bytes_per_sample(WavSampleFormat f) { return f == WavSampleFormat::float32 ? 4 : 2; }

// The header's length depends on the format alone, never on frames. patch_sizes relies on this to
// overwrite the old header in place without touching the samples.
std::vector<std::uint8_t> build_header(std::uint32_t channels, std::uint32_t rate, WavSampleFormat format,
                                       std::uint64_t frames) {
  const std::uint32_t bps = bytes_per_sample(format);
  const auto data_bytes = std::uint32_t(frames * channels * bps);
  const bool is_float = format == WavSampleFormat::float32;
  const long header = is_float ? kFloatHeaderSize : kPcmHeaderSize;
  std::vector<std::uint8_t> h;
  h.reserve(std::size_t(header));
  put_tag(h, "RIFF");
  // The RIFF size leaves out its own tag and size field, hence the 8. For 100 stereo int16 frames,
  // data is 400 bytes and this field is 36 + 400 = 436.
  put32(h, std::uint32_t(header - 8) + data_bytes);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put32(h, is_float ? 18 : 16);
  put16(h, is_float ? kFormatFloat : kFormatPcm);
  put16(h, std::uint16_t(channels));
  put32(h, rate);
  put32(h, rate * channels * bps);
  put16(h, std::uint16_t(channels * bps));
  put16(h, std::uint16_t(bps * 8));
  if (is_float) {
    put16(h, 0);  // cbSize
    put_tag(h, "fact");
    put32(h, 4);
    // Counts frames, that is samples per channel, not samples over all channels.
    put32(h, std::uint32_t(frames));
  }
  put_tag(h, "data");
  put32(h, data_bytes);
  return h;
}

// Describes the current errno, so it belongs right after the call that failed.
WavError io_error(const std::string& what) { return WavError{what + ": " + std::strerror(errno)}; }

}  // namespace

WavWriter::WavWriter(std::FILE* file, std::uint32_t channels, std::uint32_t rate, WavSampleFormat format) noexcept
    : file_(file), channels_(channels), rate_(rate), format_(format) {}

std::expected<WavWriter, WavError> WavWriter::open(const std::filesystem::path& path, std::uint32_t channels,
                                                   std::uint32_t sample_rate, WavSampleFormat format) {
  if (channels == 0 || channels > 64 || sample_rate == 0) return std::unexpected(WavError{"invalid WAV format"});
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected(io_error("cannot open " + path.string()));
  // The writer owns the handle from here, so the error return below closes the file through its
  // destructor.
  WavWriter w(f, channels, sample_rate, format);
  auto header = build_header(channels, sample_rate, format, 0);
  if (std::fwrite(header.data(), 1, header.size(), f) != header.size() || std::fflush(f) != 0)
    return std::unexpected(io_error("cannot write " + path.string()));
  return w;
}

// A null file_ marks the source as closed: append on it reports an error and its destructor does
// nothing.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      channels_(other.channels_),
      rate_(other.rate_),
      format_(other.format_),
      frames_(other.frames_),
      scratch_(std::move(other.scratch_)) {}

// Finishes the file held so far before taking over the other one. An error from that close is
// dropped, so call close first where it matters.
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    file_ = std::exchange(other.file_, nullptr);
    channels_ = other.channels_;
    rate_ = other.rate_;
    format_ = other.format_;
    frames_ = other.frames_;
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

// Cannot report a failure; callers who need to know that the last header update and fclose worked
// should call close themselves.
WavWriter::~WavWriter() { (void)close(); }

// Takes whole frames only and ignores leftover samples at the end; less than one frame succeeds
// without touching the file.
std::expected<void, WavError> WavWriter::append(std::span<const float> interleaved) {
  if (file_ == nullptr) return std::unexpected(WavError{"WAV writer is closed"});
  const std::size_t frames = interleaved.size() / channels_;
  if (frames == 0) return {};
  const std::uint32_t bps = bytes_per_sample(format_);
  // Tested before anything is written, so a refused block leaves the file as it was.
  if ((frames_ + frames) * channels_ * bps > kMaxDataBytes)
    return std::unexpected(WavError{"WAV file would exceed 4 GiB"});
  const std::size_t n = frames * channels_;
  std::size_t written = 0;
  if (format_ == WavSampleFormat::float32) {
    written = std::fwrite(interleaved.data(), sizeof(float), n, file_);
  } else {
    scratch_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      float v = interleaved[i];
      // Replaced first, because clamp passes NaN through and lround has no specified result for
      // it.
      if (std::isnan(v)) v = 0.0f;
      v = std::clamp(v, -1.0f, 1.0f);
      // Full scale maps to 32767 on both sides, so -1.0 becomes -32767. A value of 0.5 gives
      // 16383.5, which lround takes to 16384.
      scratch_[i] = std::int16_t(std::clamp(std::lround(v * 32767.0f), -32768l, 32767l));
    }
    written = std::fwrite(scratch_.data(), sizeof(std::int16_t), n, file_);
  }
  if (written != n) return std::unexpected(io_error("WAV write failed"));
  frames_ += frames;
  return patch_sizes();
}

// Rewrites the header at the start, then returns to the end so that the next append continues
// after the existing samples. The flush hands both to the system, where other readers of the file
// can see them.
std::expected<void, WavError> WavWriter::patch_sizes() {
  auto header = build_header(channels_, rate_, format_, frames_);
  if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
      std::fseek(file_, 0, SEEK_END) != 0 || std::fflush(file_) != 0)
    return std::unexpected(io_error("WAV header update failed"));
  return {};
}

// A second call finds no handle and succeeds. The file is closed even if the header update fails,
// and that earlier error is the one returned.
std::expected<void, WavError> WavWriter::close() {
  if (file_ == nullptr) return {};
  auto patched = patch_sizes();
  const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
  if (!patched) return patched;
  if (!closed) return std::unexpected(io_error("WAV close failed"));
  return {};
}

std::expected<void, WavError> write_wav(const std::filesystem::path& path, std::span<const float> interleaved,
                                        std::uint32_t channels, std::uint32_t sample_rate, WavSampleFormat format) {
  auto writer = WavWriter::open(path, channels, sample_rate, format);
  if (!writer) return std::unexpected(writer.error());
  if (auto r = writer->append(interleaved); !r) return r;
  return writer->close();
}

// Skips chunks it does not know and stops at the data chunk, so fmt has to come before data.
std::expected<WavData, WavError> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(WavError{"cannot open " + path.string()});
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t size = bytes.size();
  if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(WavError{"not a RIFF/WAVE file"});

  bool have_fmt = false;
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  const std::uint8_t* data = nullptr;
  std::size_t data_bytes = 0;
  std::size_t pos = 12;
  // Requiring a full 8-byte chunk header also keeps size - pos - 8 from wrapping.
  while (pos + 8 <= size) {
    const std::uint8_t* chunk = bytes.data() + pos;
    // A size beyond the end (a file still being written) means "to the end".
    const std::size_t chunk_size = std::min<std::size_t>(get32(chunk + 4), size - pos - 8);
    const std::uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (chunk_size < 16) return std::unexpected(WavError{"fmt chunk too short"});
      tag = get16(body);
      channels = get16(body + 2);
      rate = get32(body + 4);
      bits = get16(body + 14);
      if (tag == kFormatExtensible) {
        if (chunk_size < 40) return std::unexpected(WavError{"extensible fmt chunk too short"});
        tag = get16(body + 24);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = body;
      data_bytes = chunk_size;
      break;
    }
    // Chunk bodies are padded to an even length: a 5-byte body advances pos by 8 + 5 + 1 = 14.
    pos += 8 + chunk_size + (chunk_size & 1);
  }
  if (!have_fmt) return std::unexpected(WavError{"no fmt chunk"});
  if (data == nullptr) return std::unexpected(WavError{"no data chunk"});
  if (channels == 0 || channels > 64 || rate == 0) return std::unexpected(WavError{"invalid WAV format"});

  WavData out;
  out.channels = channels;
  out.sample_rate = rate;
  if (tag == kFormatFloat && bits == 32) {
    out.format = WavSampleFormat::float32;
    // Rounds down to whole frames. In stereo, 20 bytes hold two frames of 8 bytes, so n is 4
    // samples.
    const std::size_t n = data_bytes / (4u * channels) * channels;
    out.samples.resize(n);
    // Copied bytewise because the data chunk may start at an offset not aligned for float.
    std::memcpy(out.samples.data(), data, n * 4);
  } else if (tag == kFormatPcm && bits == 16) {
    out.format = WavSampleFormat::int16;
    const std::size_t n = data_bytes / (2u * channels) * channels;
    out.samples.resize(n);
    // The cast restores the sign, so 0x8000 becomes -32768 and then -1.0. The writer scales by
    // 32767, so a stored 1.0 reads back as 32767 / 32768, about 0.99997.
    for (std::size_t i = 0; i < n; ++i) out.samples[i] = float(std::int16_t(get16(data + 2 * i))) / 32768.0f;
  } else {
    return std::unexpected(WavError{"unsupported WAV sample format (only 16-bit PCM and 32-bit float)"});
  }
  return out;
}

}  // namespace platform::audio_util
