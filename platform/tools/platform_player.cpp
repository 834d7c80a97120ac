// platform-player: a simulated application that plays sound through the
// audio host: it registers with a process id and a bundle identifier and
// plays a tone, a WAV file or impulses to the default output device
// (following it when it changes) or to a named device, until it is killed
// or for a duration. `--stream PID=BUNDLE` (repeatable) plays the same tone
// on one more stream registered for that process and bundle: many
// applications at the cost of one player.
//
//   platform-player --bundle-id org.example.app [--frequency 440] [--amplitude 0.25]
//                   [--device UID] [--duration 1.5] [--wav FILE] [--impulse-ms 500] [--pid N]
//                   [--silent-after 4] [--stream PID=BUNDLE ...]

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_audio_util/stream_ring.hpp"
#include "platform_audio_util/tone.hpp"
#include "platform_audio_util/wav.hpp"
#include "platform_ipc/json_line.hpp"

namespace {
// Feeds sound to the audio host through named rings, keeping about 100 ms queued in each. main
// creates a ring, asks the host over the socket to play it, then removes the ring's name, and
// repeats this for each extra stream on the same connection. The order matters: a ring must exist
// before the request names it, and its name may go only after the reply. One loop then tops up the
// rings until a signal, a lost connection or the end of the duration.
std::atomic<bool> g_stop{false};
// Does no more than set the flag, since little else is allowed inside a signal handler; the main
// loop tests it on each pass.
void on_signal(int) { g_stop = true; }

// One more stream of the tone, for another process, on the same
// connection to the host.
struct ExtraStream {
  platform::audio_util::StreamRing ring;
  // One generator per stream: generate() is given no position, so the place in the wave lives in
  // the generator, and the rings are filled at separate times.
  platform::audio_util::ToneGenerator tone;
};
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A simulated player process for the audio host"};
  const char* env_socket = std::getenv("AUDIOHOST_SOCKET");
  // A variable that is set but empty counts as unset; --socket overrides both.
  std::string socket = env_socket && *env_socket ? env_socket : "/tmp/audio-host.sock";
  std::string bundle_id, device, wav;
  // Zero means no limit for the duration and no pause for silent_after.
  double frequency = 440, amplitude = 0.25, duration = 0, rate = 48000, silent_after = 0;
  std::uint32_t channels = 2, impulse_ms = 0;
  int pid = getpid();
  app.add_option("--socket", socket, "The host's socket (default: $AUDIOHOST_SOCKET or /tmp/audio-host.sock)");
  app.add_option("--bundle-id", bundle_id, "Bundle identifier the player registers with")->required();
  app.add_option("--pid", pid, "Process id it registers with (default: its own)");
  app.add_option("--device", device, "Device UID (default: the default output device, followed)");
  app.add_option("--frequency", frequency, "Tone frequency in Hz");
  app.add_option("--amplitude", amplitude, "Tone amplitude (0..1)");
  app.add_option("--wav", wav, "Play this WAV file (once, then silence)");
  app.add_option("--impulse-ms", impulse_ms, "Play unit impulses this many ms apart instead of a tone");
  app.add_option("--duration", duration, "Seconds to play (default: until killed)");
  app.add_option("--silent-after", silent_after,
                 "Seconds of tone, then silence on the open stream (an application that paused)");
  app.add_option("--rate", rate, "Sample rate of the stream");
  app.add_option("--channels", channels, "Channels of the stream");
  std::vector<std::string> extra_streams;
  app.add_option("--stream", extra_streams, "PID=BUNDLE: one more stream of the tone for that process (repeatable)");
  std::uint32_t stream_every_ms = 0;
  app.add_option("--stream-every", stream_every_ms, "Milliseconds between the --stream streams' starts");
  // Returns from main on a bad option or --help, before any ring exists that would need removing.
  CLI11_PARSE(app, argc, argv);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Without this, writing to a socket the host has closed would kill the process instead of
  // failing the call.
  signal(SIGPIPE, SIG_IGN);

  std::vector<float> file_samples;
  if (!wav.empty()) {
    auto data = platform::audio_util::read_wav(wav);
    if (!data) {
      std::fprintf(stderr, "platform-player: %s\n", data.error().message.c_str());
      return 1;
    }
    // The file's format overrides --channels and --rate, since its samples are played without
    // conversion. The rings, the extra tones and the frame counts below all follow it.
    channels = data->channels;
    rate = data->sample_rate;
    file_samples = std::move(data->samples);
  }

  // Uses the real process id, not --pid, so two players registered under the same id still get
  // different rings.
  const std::string ring_name = "/player-" + std::to_string(getpid());
  auto ring = platform::audio_util::StreamRing::create(
      ring_name, {.channels = channels, .sample_rate = std::uint32_t(rate), .capacity_frames = std::uint32_t(rate / 2)},
      true);
  if (!ring) {
    std::fprintf(stderr, "platform-player: %s\n", ring.error().message.c_str());
    return 1;
  }
  auto client = platform::ipc::Client::connect(socket);
  if (!client) {
    // The host was never told of this ring, so its name is removed here.
    platform::audio_util::StreamRing::unlink(ring_name);
    std::fprintf(stderr, "platform-player: %s\n", client.error().c_str());
    return 1;
  }
  platform::ipc::Json start = {{"op", "player_start"}, {"ring", ring_name}, {"pid", pid}, {"bundle_id", bundle_id}};
  if (!device.empty()) start["device_uid"] = device;
  auto reply = (*client)->request(start);
  platform::audio_util::StreamRing::unlink(ring_name);  // the host has it mapped
  // A reply without a status reads as -1 and so counts as a refusal.
  if (!reply || reply->value("status", -1) != 0) {
    std::fprintf(stderr, "platform-player: the host refused: %s\n",
                 reply ? reply->value("error", std::string("?")).c_str() : reply.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "platform-player: %s (pid %d) playing on %s\n", bundle_id.c_str(), pid,
               reply->value("device_uid", std::string("(none yet)")).c_str());

  std::vector<ExtraStream> extras;
  extras.reserve(extra_streams.size());
  for (const std::string& entry : extra_streams) {
    const auto equals = entry.find('=');
    const int extra_pid = equals == std::string::npos ? 0 : std::atoi(entry.substr(0, equals).c_str());
    // Without '=' the id is 0, and testing it first keeps equals + 1 from being used when it would
    // wrap round. "12=org.x" gives 12 and "org.x"; "x=org.x", "=org.x" and "12=" are refused.
    if (extra_pid <= 0 || equals + 1 >= entry.size()) {
      std::fprintf(stderr, "platform-player: --stream wants PID=BUNDLE, not %s\n", entry.c_str());
      return 1;
    }
    // The first extra stream starts without a wait: three streams 200 ms apart take 400 ms in
    // waits.
    if (stream_every_ms > 0 && !extras.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(stream_every_ms));
    const std::string extra_bundle = entry.substr(equals + 1);
    // extras grows only after a stream is accepted, so each index is used once, as in
    // /player-4242-0 and /player-4242-1.
    const std::string extra_ring = ring_name + "-" + std::to_string(extras.size());
    auto made = platform::audio_util::StreamRing::create(
        extra_ring,
        {.channels = channels, .sample_rate = std::uint32_t(rate), .capacity_frames = std::uint32_t(rate / 2)}, true);
    if (!made) {
      std::fprintf(stderr, "platform-player: %s\n", made.error().message.c_str());
      return 1;
    }
    platform::ipc::Json extra_start = {{"op", "player_start"},
                                       {"ring", extra_ring},
                                       {"pid", extra_pid},
                                       {"bundle_id", extra_bundle}};
    if (!device.empty()) extra_start["device_uid"] = device;
    auto extra_reply = (*client)->request(extra_start);
    platform::audio_util::StreamRing::unlink(extra_ring);
    if (!extra_reply || extra_reply->value("status", -1) != 0) {
      std::fprintf(stderr, "platform-player: the host refused %s: %s\n", entry.c_str(),
                   extra_reply ? extra_reply->value("error", std::string("?")).c_str() : extra_reply.error().c_str());
      return 1;
    }
    // Extra streams play the tone even when the main one plays a file or impulses, at the main
    // stream's rate and channel count.
    extras.push_back({std::move(*made), platform::audio_util::ToneGenerator(frequency, amplitude, rate, channels)});
  }
  if (!extras.empty()) std::fprintf(stderr, "platform-player: %zu more streams playing\n", extras.size());

  platform::audio_util::ToneGenerator tone(frequency, amplitude, rate, channels);
  // Scratch space for 1024 interleaved frames, shared by all streams; with two channels it holds
  // 2048 floats.
  std::vector<float> block(std::size_t(1024) * channels);
  std::size_t file_pos = 0;
  // Counts frames the ring accepted, not samples.
  std::uint64_t produced = 0;
  // The period in frames: 500 ms at 48000 Hz is 24000. Zero selects the tone instead.
  const std::uint64_t impulse_period = impulse_ms ? std::uint64_t(rate * impulse_ms / 1000.0) : 0;
  const std::uint64_t total = duration > 0 ? std::uint64_t(duration * rate) : 0;
  // Five seconds of grace in case the host reads slowly or stops reading: a duration of 1.5 gives
  // up after 6.5 s. Without a duration the value is not consulted.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(duration > 0 ? std::int64_t(duration * 1000) + 5000 : 0);
  // At 48000 Hz this is 4800 frames, well under the ring's capacity of 24000, so there is room for
  // a whole block on top.
  const std::size_t ahead = std::size_t(rate / 10);  // keep ~100 ms queued
  while (!g_stop && (*client)->connected()) {
    // Waits for frames read, not frames written, so that what is still queued gets played before
    // the player leaves.
    if (total > 0 && (ring->frames_read() >= total || std::chrono::steady_clock::now() > deadline)) break;
    while (ring->available_frames() < ahead && (total == 0 || produced < total)) {
      std::size_t frames = block.size() / channels;
      // Shortens the last block to end exactly on the total: 72000 frames are 70 full blocks and
      // one of 320.
      if (total > 0) frames = std::min<std::size_t>(frames, total - produced);
      if (!file_samples.empty()) {
        for (std::size_t i = 0; i < frames * channels; ++i) {
          // Past the file's end the stream stays open and carries zeros.
          block[i] = file_pos < file_samples.size() ? file_samples[file_pos] : 0.0f;
          ++file_pos;
        }
      } else if (impulse_period > 0) {
        for (std::size_t f = 0; f < frames; ++f) {
          // Counts from the start of the stream, so the spacing holds across blocks: with a period
          // of 24000 the second impulse falls at frame 448 of the block starting at 23552.
          const float v = (produced + f) % impulse_period == 0 ? 1.0f : 0.0f;
          for (std::uint32_t c = 0; c < channels; ++c) block[f * channels + c] = v;
        }
      } else if (silent_after > 0 && double(produced) >= silent_after * rate) {
        // The switch falls on a block boundary: 4 s at 48000 Hz is frame 192000, but the block
        // begun at 191488 is still tone, so silence starts at 192512.
        std::fill(block.begin(), block.begin() + std::ptrdiff_t(frames * channels), 0.0f);
      } else {
        tone.generate(block.data(), frames);
      }
      produced += ring->write(block.data(), frames);
    }
    // Extra streams have no frame total of their own; they are fed for as long as the main loop
    // runs, and --silent-after does not affect them.
    for (ExtraStream& extra : extras) {
      while (extra.ring.available_frames() < ahead) {
        const std::size_t frames = block.size() / channels;
        extra.tone.generate(block.data(), frames);
        // A ring that takes nothing would otherwise hold the loop here and starve the other
        // streams.
        if (extra.ring.write(block.data(), frames) == 0) break;
      }
    }
    // Short against the 100 ms queued, so a few late wake-ups do not empty a ring.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
