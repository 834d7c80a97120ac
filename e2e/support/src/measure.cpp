/*
 * Measures how long an impulse takes from a player's stream to a device, and how much CPU time a
 * process has used. measure_impulse_latency starts a player, then polls the host for timing marks
 * and captures until it has enough samples or the limit passes. Marks tie frame counts to host
 * time, so a loud frame in the device's capture can be turned into a time and then into a frame of
 * the player's stream.
 */
#include "kestrella_e2e/measure.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrella_e2e {

namespace {

// The host sends samples as base64 of native floats.
std::optional<std::vector<float>> decode_samples(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  const auto& s = text.get_ref<const std::string&>();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(s.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte leaves as soon as 8 are there. "AACAPw==" gives the
  // bytes 00 00 80 3F, which is 1.0f on a little-endian machine. A character outside the alphabet,
  // even a line break, makes the whole text invalid.
  for (char c : s) {
    if (c == '=') break;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(std::uint8_t((acc >> bits) & 0xFF));
    }
  }
  if (bytes.size() % sizeof(float) != 0) return std::nullopt;
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

// A frame position and the host time (ns) of the cycle that began there.
struct Mark {
  // Above 0 in a Mark from mark_of, so time_of can divide by it. With rate 48000, frame 48000 and
  // host_time 1e9, frame 48480 is 480 frames later and lies at 1.01e9 ns.
  double rate = 0;
  double frame = 0;
  double host_time = 0;
  // Host time of another frame on the same time line.
  [[nodiscard]] double time_of(double f) const { return host_time + (f - frame) * 1e9 / rate; }
  [[nodiscard]] double frame_at(double t) const { return frame + (t - host_time) * rate / 1e9; }
};

std::optional<Mark> mark_of(const Json& entry) {
  if (!entry.is_object() || entry.value("host_time", std::uint64_t(0)) == 0) return std::nullopt;
  const double rate = entry.value("sample_rate", 0.0);
  if (rate <= 0) return std::nullopt;
  return Mark{rate, double(entry.value("frame", std::uint64_t(0))), double(entry.value("host_time", std::uint64_t(0)))};
}

// Needs at least one value. It sorts a copy, so the caller's samples stay in the order measured;
// {3, 1, 2, 10} gives 2.5.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

// Opens a new connection for each request. No connection and no reply both come back as null,
// which the callers catch with is_object.
Json host_request(const Stack& stack, Json request) {
  auto client = LineClient::connect(stack.host_socket(), 2s);
  if (!client) return nullptr;
  request["id"] = 1;
  auto reply = client->request(request, 10s);
  return reply ? *reply : Json(nullptr);
}

// The player belongs to the stack and is not stopped here. If the limit passes first, the samples
// found so far are the result; only having none at all gives an error, with the last problem
// noted.
std::expected<ImpulseLatency, std::string> measure_impulse_latency(Stack& stack, const ImpulseLatencyOptions& options) {
  PlayerOptions player;
  player.bundle_id = options.bundle_id;
  player.device = options.player_device;
  player.amplitude = 1.0;
  player.extra_args = {"--impulse-ms", std::to_string(options.impulse_ms)};
  const pid_t pid = stack.start_player(player).pid();

  ImpulseLatency result;
  std::string last_problem = "the host did not answer";
  bool first_dropped = false;
  double last_hit = -1e18;  // absolute capture frame of the last impulse seen
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (std::chrono::steady_clock::now() < deadline && int(result.samples_ms.size()) < options.impulses) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.impulse_ms / 2));  // poll interval
    const Json timing = host_request(stack, {{"op", "timing"}});
    if (!timing.is_object() || timing.value("status", -1) != 0) continue;
    std::optional<Mark> device, stream;
    for (const auto& d : timing.value("devices", Json::array())) {
      if (d.value("uid", std::string()) == options.device_uid) device = mark_of(d);
    }
    for (const auto& r : timing.value("routes", Json::array())) {
      if (r.value("pid", 0) == pid && r.value("device_uid", std::string()) == options.player_device)
        stream = mark_of(r);
    }
    if (!stream) {
      last_problem = "the player's stream is not playing on " + options.player_device;
      continue;
    }
    if (!device) {
      last_problem = "device " + options.device_uid + " is not playing";
      continue;
    }
    // About two impulse periods of what the device played, up to now.
    const double seconds = std::max(0.5, 2.0 * options.impulse_ms / 1000.0);
    const Json capture = host_request(stack, {{"op", "capture"}, {"uid", options.device_uid}, {"seconds", seconds}});
    if (!capture.is_object() || capture.value("status", -1) != 0) continue;
    const auto samples = decode_samples(capture["samples"]);
    const auto channels = capture.value("channels", 0u);
    if (!samples || channels == 0) {
      last_problem = "the capture could not be read";
      continue;
    }
    const double start = double(capture.value("start_frame", std::uint64_t(0)));
    const std::size_t frames = samples->size() / channels;
    float peak = 0;
    // Only the first channel of each frame is looked at, here and in the search below.
    for (std::size_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs((*samples)[f * channels]));
    if (peak < 0.05f) {
      last_problem = "no impulse reached " + options.device_uid;
      continue;
    }
    const float threshold = peak * 0.5f;
    const double period = std::floor(stream->rate * options.impulse_ms / 1000.0);  // as the player counts
    for (std::size_t f = 0; f < frames; ++f) {
      const double at = start + double(f);
      // Captures can overlap, as each spans about two periods and a new one is taken every half
      // period. last_hit is an absolute frame, so an impulse seen in an earlier capture is
      // skipped, and so are further loud frames within 0.1 s, which is 4800 frames at 48000 Hz.
      if (std::fabs((*samples)[f * channels]) < threshold || at - last_hit < device->rate * 0.1) continue;
      last_hit = at;
      if (!first_dropped) {
        first_dropped = true;
        continue;
      }
      // When the device played it, which stream frame was being taken
      // then, and the last impulse at or before that frame (a few frames of
      // slack: played in the very cycle that took it, the two marks are
      // microseconds apart).
      const double played = device->time_of(at);
      // The slack is 1 ms, 48 frames at 48000 Hz. With a period of 24000, an impulse played at
      // stream frame 47990 becomes 48038 and is matched to 48000, a latency of about -0.2 ms;
      // without the slack it would be matched to 24000 and read as almost 500 ms.
      const double taking = stream->frame_at(played) + stream->rate / 1000.0;
      if (taking < 0) continue;
      // Rounding down to a whole period means that a latency of a period or more looks like a
      // shorter one, so impulse_ms must be longer than the latency expected.
      const double impulse = std::floor(taking / period) * period;
      result.samples_ms.push_back((played - stream->time_of(impulse)) / 1e6);
      if (int(result.samples_ms.size()) >= options.impulses) break;
    }
  }
  if (result.samples_ms.empty()) return std::unexpected(last_problem);
  result.median_ms = median_of(result.samples_ms);
  result.min_ms = *std::min_element(result.samples_ms.begin(), result.samples_ms.end());
  result.max_ms = *std::max_element(result.samples_ms.begin(), result.samples_ms.end());
  return result;
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first field read is number 3 of the line.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 100 ticks a second, utime 150 and stime 50 give 2.0 s.
  return double(utime + stime) / double(ticks);
}

}  // namespace kestrella_e2e
