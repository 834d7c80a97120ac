// bench_report: reads the JSON output of the benchmarks (--benchmark_out)
// and prints one markdown table of the figures that matter, with their
// targets where there is one.
//
//   bench_report ring.json driver_io.json ... > table.md
//
// A benchmark missing from the input (not built, skipped, failed) shows as
// "not run". Exit status 0 even when a target is missed: the table says so.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// The runs of all input files in one list, in argument order. find() hands out pointers into it,
// so it must be completely filled before the first lookup, as main() does.
std::vector<Json> g_runs;

// The run whose name is `prefix` or starts with `prefix` followed by '/'.
const Json* find(const std::string& prefix) {
  // The first match wins, so when two input files contain the same benchmark, the one named
  // earlier on the command line supplies the figure.
  for (const auto& run : g_runs) {
    const std::string name = run.value("name", std::string());
    // The '/' keeps "BM_DeviceCycle/clients:1" from matching a run called
    // "BM_DeviceCycle/clients:16", yet still accepts suffixes the benchmark library appends, such
    // as "/iterations:20". The index is valid because an equal name was already accepted on the
    // left, so here the name is longer than the prefix.
    if (name == prefix || (name.starts_with(prefix) && name[prefix.size()] == '/')) {
      // A run that reported an error ends the search at once, so its row reads "not run" even if a
      // later entry of the same name succeeded.
      if (run.contains("error_occurred") && run.value("error_occurred", false)) return nullptr;
      // With repetitions the library also writes aggregate entries such as mean and median; those
      // are skipped. An entry without a run_type counts as an ordinary run.
      if (run.value("run_type", std::string("iteration")) != "iteration") continue;
      return &run;
    }
  }
  return nullptr;
}

// Looks up a figure by its key in the run's own JSON object, which is where Google Benchmark puts
// user counters. A missing run, a missing key and a value that is not a number all give nullopt,
// so callers need one test for all three.
std::optional<double> counter(const std::string& prefix, const std::string& key) {
  const Json* run = find(prefix);
  if (run == nullptr || !run->contains(key) || !(*run)[key].is_number()) return std::nullopt;
  return (*run)[key].get<double>();
}

// Wall time per iteration in nanoseconds.
std::optional<double> time_ns(const std::string& prefix) {
  const Json* run = find(prefix);
  if (run == nullptr || !run->contains("real_time")) return std::nullopt;
  const std::string unit = run->value("time_unit", std::string("ns"));
  // Converts the unit the benchmark chose for its report: 2.5 with unit "us" becomes 2500 ns. Any
  // other unit text is taken as nanoseconds.
  const double scale = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1.0;
  return (*run)["real_time"].get<double>() * scale;
}

// The format must consume exactly one double, and a literal percent sign has to be written as %%.
// Results longer than 63 characters are cut by snprintf, so only the short figure belongs in the
// format, not the sentence around it.
std::string fmt(const char* format, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

// Prints one table line. An empty `met` means there is nothing to judge, either because the row
// has no target or because it was not run, and gives a dash instead of a verdict.
void row(const std::string& what, const std::string& figure, const std::string& target, std::optional<bool> met) {
  std::string verdict = "—";
  if (met) verdict = *met ? "met" : "**missed**";
  std::cout << "| " << what << " | " << figure << " | " << target << " | " << verdict << " |\n";
}

// Keeps the target in the row, so a reader still sees what the missing figure would have been
// measured against.
void not_run(const std::string& what, const std::string& target) { row(what, "not run", target, std::nullopt); }

}  // namespace

// Loads every file first, then prints the rows in a fixed order. Each block fetches its counters
// and prints a judged row only when all the ones it needs are present; otherwise it prints the
// same label through not_run(), so the table keeps the same rows whatever was measured.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    // The last argument turns off exceptions: bad JSON gives a discarded value, tested below. A
    // file that cannot be opened reads as empty input and ends up the same way.
    const Json doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) {
      std::cerr << "bench_report: cannot read " << argv[i] << "\n";
      // One unreadable file costs only its own rows; the others are still reported.
      continue;
    }
    for (const auto& run : doc["benchmarks"]) g_runs.push_back(run);
  }

  // Microseconds in one 512-frame period at 48 kHz: 512 * 1000000 / 48000 = 10666.67, the 10.67 ms
  // quoted in the rows below.
  constexpr double kPeriodUs = 512.0 * 1e6 / 48000.0;

  std::cout << "| Measure | Figure | Target | |\n|---|---|---|---|\n";

  // Ring against the plain copy of the same data.
  {
    const auto ring = counter("BM_RingVsMemcpy", "ring_ns");
    const auto copy = counter("BM_RingVsMemcpy", "memcpy_ns");
    const auto ratio = counter("BM_RingVsMemcpy", "ratio");
    const std::string what = "Ring write+read, 1,024 samples, vs two memcpy";
    if (ring && copy && ratio) {
      // The ratio is the benchmark's own counter, not a division of the two times shown, so the
      // rounded figures in the row need not reproduce it exactly.
      row(what, fmt("%.0f ns", *ring) + " vs " + fmt("%.0f ns", *copy) + " = " + fmt("%.2f×", *ratio), "≤ 3× memcpy",
          *ratio <= 3.0);
    } else {
      not_run(what, "≤ 3× memcpy");
    }
  }

  // One client's ProcessOutput with an application's denormal tail against
  // ordinary numbers just as quiet: flushing denormals keeps them at the same
  // cost. Both are below the activity threshold, so the activity check reads
  // its whole window for both; a loud buffer (the ordinary row) ends that
  // check at its first sample and is cheaper for that reason alone.
  {
    const auto loud = time_ns("BM_ProcessOutputOneClient");
    const auto quiet = time_ns("BM_ProcessOutputOneClientQuietInput");
    const auto denormal = time_ns("BM_ProcessOutputOneClientDenormalInput");
    if (loud) {
      row("ProcessOutput, 1 client, ordinary samples", fmt("%.2f µs", *loud / 1e3), "—", std::nullopt);
    } else {
      not_run("ProcessOutput, 1 client, ordinary samples", "—");
    }
    const std::string what = "ProcessOutput, 1 client, denormal input vs ordinary numbers as quiet";
    if (quiet && denormal) {
      // Judged against the quiet row, not the loud one: 2.4 µs against 2.0 µs gives 1.20 and still
      // meets the target.
      const double ratio = *denormal / *quiet;
      row(what, fmt("%.2f µs", *denormal / 1e3) + " vs " + fmt("%.2f µs", *quiet / 1e3) + " = " + fmt("%.2f×", ratio),
          "≤ 1.2×", ratio <= 1.2);
    } else {
      not_run(what, "≤ 1.2×");
    }
  }

  // The plug-in's IO cycle: N × ProcessOutput + WriteMix.
  for (int clients : {1, 8, 32}) {
    const std::string name = "BM_DeviceCycle/clients:" + std::to_string(clients);
    const std::string what = "Plug-in IO cycle, " + std::to_string(clients) + (clients == 1 ? " client" : " clients") +
                             " (512 frames, 48 kHz)";
    const auto t = time_ns(name);
    const auto pct = counter(name, "pct_of_period");
    // Both the time and the share of the period come from the benchmark. If either is absent the
    // whole row counts as not run, because the verdict rests on the share alone.
    if (t && pct) {
      row(what, fmt("%.2f µs", *t / 1e3) + " = " + fmt("%.3f %%", *pct) + " of 10.67 ms", "< 1 % of the period",
          *pct < 1.0);
    } else {
      not_run(what, "< 1 % of the period");
    }
  }

  // The stand-in host's whole cycle around a pass-through plug-in (the
  // measuring rig's own cost, for reference).
  for (int clients : {1, 8, 32}) {
    // This benchmark's argument has no name, so the run is called "/8" and not "/clients:8" as in
    // the block above.
    const std::string name = "BM_PluginIoCycle/" + std::to_string(clients);
    const std::string what = "Stand-in host IO cycle, pass-through plug-in, " + std::to_string(clients) +
                             (clients == 1 ? " client" : " clients");
    const auto pct = counter(name, "period_pct");
    if (pct) {
      row(what, fmt("%.3f %%", *pct) + " of 10.67 ms", "< 2 % of the period", *pct < 2.0);
    } else {
      not_run(what, "< 2 % of the period");
    }
  }

  // The daemon's audio-output callback.
  for (int fed : {1, 0}) {
    // The "fed:" part is the argument name that the callback benchmark registers with ArgNames;
    // renaming it there would turn both rows into "not run".
    const std::string name = "BM_OutputCallback/fed:" + std::to_string(fed);
    const std::string what = std::string("Audio-output callback, 1,024 frames, ") + (fed ? "ring fed" : "ring empty");
    const auto t = time_ns(name);
    if (t) {
      // A 1024-frame buffer lasts two 512-frame periods, hence the factor 2: a callback of 10.67
      // µs is 10.67 / 21333 * 100 = 0.050 % of its time.
      row(what, fmt("%.2f µs", *t / 1e3) + " = " + fmt("%.3f %%", *t / 1e3 / (2 * kPeriodUs) * 100.0) + " of 21.33 ms",
          "—", std::nullopt);
    } else {
      not_run(what, "—");
    }
  }

  // The socket. "set" p99 and the 8-client "ping" rate were met on a quiet
  // machine (304 µs, 34,400 requests/s); changes must not make them worse.
  constexpr double kSetP99Us = 304.0;
  // The same figure is written out in the throughput row's target text below, so the two have to
  // be changed together.
  constexpr double kPingPerSecond = 34400.0;
  for (int set : {0, 1}) {
    const std::string name = "BM_SocketRoundTrip/set:" + std::to_string(set);
    const std::string what = std::string("Socket round trip, \"") + (set ? "set" : "ping") + "\", one client";
    const std::string target = set ? fmt("p99 ≤ %.0f µs", kSetP99Us) : "—";
    const auto p50 = counter(name, "p50_us");
    const auto p99 = counter(name, "p99_us");
    if (p50 && p99) {
      // Only "set" has a limit. The explicit optional gives both branches of the conditional a
      // common type, and the empty one makes the "ping" row print a dash.
      row(what, "p50 " + fmt("%.0f µs", *p50) + ", p99 " + fmt("%.0f µs", *p99), target,
          set ? std::optional<bool>(*p99 <= kSetP99Us) : std::nullopt);
    } else {
      not_run(what, target);
    }
  }
  {
    const auto rps = counter("BM_SocketThroughput/clients:8", "req_per_s");
    const std::string what = "Socket, 8 concurrent clients, \"ping\"";
    const std::string target = "≥ 34,400 requests/s";
    if (rps) {
      row(what, fmt("%.0f requests/s", *rps), target, *rps >= kPingPerSecond);
    } else {
      not_run(what, target);
    }
  }

  // The interface's daemon client.
  {
    const std::string what = "Interface: decode a 500-app full_state_snapshot line";
    const std::string target = "p50 < 5 ms";
    const auto p50 = counter("BM_UiDecodeFullSnapshot/apps:500", "p50_ms");
    const auto p99 = counter("BM_UiDecodeFullSnapshot/apps:500", "p99_ms");
    if (p50 && p99) {
      // The verdict uses the median alone; p99 is printed for information and can exceed 5 ms
      // without a miss.
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p50 < 5.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface CPU under a flood of 15 MB lines (over 10 s)";
    const std::string target = "< 10 % of one core, < 100 lines printed";
    const auto cpu = counter("BM_UiFloodOfLongLines", "cpu_pct_of_core");
    const auto lines = counter("BM_UiFloodOfLongLines", "output_lines");
    const auto connections = counter("BM_UiFloodOfLongLines", "connections");
    if (cpu && lines && connections) {
      // Both limits must hold. The connection count only shows how much flooding took place and
      // does not affect the verdict.
      row(what,
          fmt("%.1f %% of one core", *cpu) + ", " + fmt("%.0f lines", *lines) + " (" +
              fmt("%.0f connections", *connections) + " flooded)",
          target, *cpu < 10.0 && *lines < 100.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: DaemonClient \"ping\" round trip";
    const std::string target = "p50 ≤ 2 × raw \"ping\" p50";
    const auto p50 = counter("BM_UiClientPingRoundTrip", "p50_us");
    const auto p99 = counter("BM_UiClientPingRoundTrip", "p99_us");
    // The yardstick is the raw socket benchmark's median, which may come from a different input
    // file. Without it there is no target to compare with, so the row counts as not run even if
    // the client itself was measured.
    const auto raw = counter("BM_SocketRoundTrip/set:0", "p50_us");
    if (p50 && p99 && raw) {
      // With a raw median of 40 µs and a client median of 70 µs the row shows 1.75× and is met;
      // the limit would be 80 µs.
      row(what,
          "p50 " + fmt("%.0f µs", *p50) + ", p99 " + fmt("%.0f µs", *p99) + " (raw p50 " + fmt("%.0f µs", *raw) + ", " +
              fmt("%.2f×", *p50 / *raw) + ")",
          target, *p50 <= 2.0 * *raw);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what = "Interface: one heartbeat check of 500 applications";
    const std::string target = "< 1 ms";
    const auto p50 = counter("BM_UiHeartbeatCheck/apps:500/matching:1", "p50_us");
    const auto p99 = counter("BM_UiHeartbeatCheck/apps:500/matching:1", "p99_us");
    const auto differing = counter("BM_UiHeartbeatCheck/apps:500/matching:0", "p50_us");
    if (p50 && p99) {
      std::string shown = "p50 " + fmt("%.0f µs", *p50) + ", p99 " + fmt("%.0f µs", *p99);
      // The run with differing entries is optional: when it is missing, only this remark is left
      // out and the row is still judged.
      if (differing) shown += " (all differing, warning built: p50 " + fmt("%.0f µs", *differing) + ")";
      // The counters are in microseconds, so the 1 ms target is written as 1000.
      row(what, shown, target, *p99 < 1000.0);
    } else {
      not_run(what, target);
    }
  }

  // The interface's application list.
  {
    const std::string what = "Interface: updateSections() over 500 entries, half without a metadata name";
    const std::string target = "≤ 2 ms";
    const auto p50 = counter("BM_UiUpdateSections/apps:500", "p50_ms");
    const auto p99 = counter("BM_UiUpdateSections/apps:500", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p50 <= 2.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: one settings push into 500 entries";
    const std::string target = "≤ 1 ms, one dataChanged";
    const auto p50 = counter("BM_UiSettingsPush/apps:500", "p50_ms");
    const auto p99 = counter("BM_UiSettingsPush/apps:500", "p99_ms");
    const auto most = counter("BM_UiSettingsPush/apps:500", "data_changed_max");
    const auto least = counter("BM_UiSettingsPush/apps:500", "data_changed_min");
    if (p50 && p99 && most && least) {
      // Minimum and maximum must both be 1. The maximum alone would let a push with no dataChanged
      // pass, and the minimum alone one with several. The figure shows a single number when they
      // agree and a range such as 1–3 when they differ.
      row(what,
          "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99) + ", dataChanged " + fmt("%.0f", *least) +
              (*most != *least ? "–" + fmt("%.0f", *most) : std::string()),
          target, *p50 <= 1.0 && *most == 1.0 && *least == 1.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: decode and apply a 500-app app_list_snapshot";
    const std::string target = "< 10 ms";
    const auto p50 = counter("BM_UiAppListSnapshot/apps:500", "p50_ms");
    const auto p99 = counter("BM_UiAppListSnapshot/apps:500", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p50 < 10.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: another client's \"set\" until the entry shows it (real daemon)";
    const std::string target = "p50 < 5 ms, p99 < 20 ms";
    const auto p50 = counter("BM_UiSetToEntry", "p50_ms");
    const auto p99 = counter("BM_UiSetToEntry", "p99_ms");
    if (p50 && p99) {
      // Median and tail each have their own limit here, and missing either one misses the target.
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p50 < 5.0 && *p99 < 20.0);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what = "Interface: listing 500 diagnostics reports";
    const std::string target = "< 50 ms";
    const auto p50 = counter("BM_UiListReports/reports:500", "p50_ms");
    const auto p99 = counter("BM_UiListReports/reports:500", "p99_ms");
    if (p50 && p99) {
      // Judged on p99, unlike the decoding rows further up that use the median, so a slow tail is
      // enough to miss the target.
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p99 < 50.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: decoding a 2 MB diagnostics report (main thread)";
    const std::string target = "< 20 ms";
    const auto p50 = counter("BM_UiDecodeReport", "p50_ms");
    const auto p99 = counter("BM_UiDecodeReport", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p99 < 20.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: report pane with 8 logs x 100 lines and 50 issues (offscreen)";
    const std::string target = "< 150 ms";
    const auto p50 = counter("BM_UiDetailView", "p50_ms");
    const auto p99 = counter("BM_UiDetailView", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.1f ms", *p50) + ", p99 " + fmt("%.1f ms", *p99), target, *p99 < 150.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: Apps tab's filteredApps over 500 applications with a search";
    const std::string target = "≤ 5 ms";
    const auto p50 = counter("BM_UiFilteredApps/apps:500", "p50_ms");
    const auto p99 = counter("BM_UiFilteredApps/apps:500", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p99 <= 5.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: toolbar volume drag (200 values) over 10 selected apps (real daemon)";
    const std::string target = "all at the last value; drained ≤ 1 s after release";
    const auto drain = counter("BM_UiBulkVolumeDrag", "drain_ms_max");
    const auto p50 = counter("BM_UiBulkVolumeDrag", "drain_ms_p50");
    const auto last = counter("BM_UiBulkVolumeDrag", "all_at_last");
    if (drain && p50 && last) {
      // all_at_last works as a flag, with exactly 1 for yes. The slowest drain decides the time
      // limit; the median is only shown.
      row(what,
          "drained p50 " + fmt("%.0f ms", *p50) + ", max " + fmt("%.0f ms", *drain) + "; " +
              (*last == 1.0 ? "all at the last value" : "NOT all at the last value"),
          target, *last == 1.0 && *drain <= 1000.0);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what = "Interface: 200 known + 32 present devices merged and sorted";
    const std::string target = "< 2 ms";
    const auto p50 = counter("BM_UiDevicesMergeSort/known:200/present:32", "p50_ms");
    const auto p99 = counter("BM_UiDevicesMergeSort/known:200/present:32", "p99_ms");
    if (p50 && p99) {
      // Three decimals, because two would hide small differences in a figure whose limit is 2 ms.
      row(what, "p50 " + fmt("%.3f ms", *p50) + ", p99 " + fmt("%.3f ms", *p99), target, *p99 < 2.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: Devices list settled after a five-device unplug burst (real daemon)";
    const std::string target = "< 100 ms after the last push";
    const auto p50 = counter("BM_UiDevicesUnplugBurst", "p50_ms");
    const auto p99 = counter("BM_UiDevicesUnplugBurst", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.1f ms", *p50) + ", p99 " + fmt("%.1f ms", *p99), target, *p99 < 100.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what =
        "Interface: main panel with 500 rows, one gain push to the frame that shows it (software renderer)";
    const std::string target = "p50 ≤ 16 ms, no delegate created";
    const auto p50 = counter("BM_UiPanelGainPush/rows:500", "p50_ms");
    const auto p99 = counter("BM_UiPanelGainPush/rows:500", "p99_ms");
    const auto created = counter("BM_UiPanelGainPush/rows:500", "delegates_created");
    const auto followed = counter("BM_UiPanelGainPush/rows:500", "slider_followed");
    const auto kept = counter("BM_UiPanelGainPush/rows:500", "row_kept");
    if (p50 && p99 && created && followed && kept) {
      // The two flags show up in the text only when they fail, so a good row stays short. The
      // verdict still needs everything at once: the median within 16 ms, no delegate created, the
      // slider following and the row kept.
      row(what,
          "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99) + "; " + fmt("%.0f", *created) +
              " delegates created" + (*followed == 1.0 ? "" : "; the slider did NOT follow") +
              (*kept == 1.0 ? "" : "; the row's delegate was REPLACED"),
          target, *p50 <= 16.0 && *created == 0.0 && *followed == 1.0 && *kept == 1.0);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what =
        "Interface: main panel with 500 unnamed rows, one name arriving (metadata_updated) to the next frame";
    const std::string target = "p99 ≤ 50 ms";
    const auto p50 = counter("BM_UiPanelNamesArrive/rows:500", "p50_ms");
    const auto p99 = counter("BM_UiPanelNamesArrive/rows:500", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p99 <= 50.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: main panel with 500 rows, a 500-app full_state_snapshot to the next frame";
    const std::string target = "max ≤ 100 ms";
    const auto p50 = counter("BM_UiPanelFullSnapshot/rows:500", "p50_ms");
    const auto most = counter("BM_UiPanelFullSnapshot/rows:500", "max_ms");
    if (p50 && most) {
      // The worst snapshot decides, not the median, so a single one above 100 ms misses the
      // target.
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", max " + fmt("%.2f ms", *most), target, *most <= 100.0);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what =
        "Interface: launch, exec of `Kestrella` to the panel's first frame on Xvfb (then its row; 9 runs after one)";
    const std::string target = "≤ 500 ms";
    const auto p50 = counter("BM_UiLaunchToFirstFrame", "p50_ms");
    const auto most = counter("BM_UiLaunchToFirstFrame", "max_ms");
    const auto rows = counter("BM_UiLaunchToFirstFrame", "rows_p50_ms");
    if (p50 && most && rows) {
      // The time until the row appears is required for the row to print, but the verdict looks
      // only at the median time to the first frame.
      row(what, "p50 " + fmt("%.0f ms", *p50) + ", max " + fmt("%.0f ms", *most) + "; row p50 " + fmt("%.0f ms", *rows),
          target, *p50 <= 500.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what =
        "Interface: quit on Xvfb with panel and tray item, SIGTERM to exit (output handed back first)";
    const std::string target = "≤ 500 ms";
    const auto p50 = counter("BM_UiQuitWithAutoDisable", "p50_ms");
    const auto most = counter("BM_UiQuitWithAutoDisable", "max_ms");
    if (p50 && most) {
      row(what, "p50 " + fmt("%.0f ms", *p50) + ", max " + fmt("%.0f ms", *most), target, *p50 <= 500.0);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what =
        "Interface: 10,000 \"set\"/s from other clients for 20 s, panel shown, accessibility bridge on (Xvfb)";
    const std::string target = "< 50 % of a core, log grows < 100 KB";
    const auto cpu = counter("BM_UiPushFlood", "cpu_pct");
    const auto log = counter("BM_UiPushFlood", "log_kb");
    const auto answered = counter("BM_UiPushFlood", "answered_per_s");
    const auto resets = counter("BM_UiPushFlood", "resets");
    if (cpu && log && answered && resets) {
      // Processor share and log growth are judged. The answer rate and the resets are there to
      // interpret them: a low share means little if the daemon answered far fewer requests than
      // intended.
      row(what,
          fmt("%.0f %% of a core", *cpu) + ", log +" + fmt("%.0f KB", *log) + "; daemon answered " +
              fmt("%.0f", *answered) + "/s; " + fmt("%.0f", *resets) + " resets",
          target, *cpu < 50.0 && *log < 100.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: settings window from closed to its first frame (General tab)";
    const std::string target = "< 300 ms, first opening and reopening";
    const auto first = counter("BM_UiSettingsWindowFirstFrame", "first_ms");
    const auto p50 = counter("BM_UiSettingsWindowFirstFrame", "reopen_p50_ms");
    const auto p99 = counter("BM_UiSettingsWindowFirstFrame", "reopen_p99_ms");
    if (first && p50 && p99) {
      // The first opening is a single figure, while the reopenings are judged by their p99; both
      // have to stay below 300 ms.
      row(what,
          "first " + fmt("%.0f ms", *first) + "; reopening p50 " + fmt("%.0f ms", *p50) + ", p99 " +
              fmt("%.0f ms", *p99),
          target, *first < 300.0 && *p99 < 300.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Interface: device menu updated after the last of its three replies (32 devices)";
    const std::string target = "< 20 ms";
    const auto p50 = counter("BM_UiSelectorListUpdate", "p50_ms");
    const auto p99 = counter("BM_UiSelectorListUpdate", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p99 < 20.0);
    } else {
      not_run(what, target);
    }
  }

  // The installer helper.
  {
    const std::string what = "Installer helper: connect, admit and ping";
    const std::string target = "< 5 ms";
    const auto p50 = counter("BM_InstallerConnectAdmitPing", "p50_ms");
    const auto p99 = counter("BM_InstallerConnectAdmitPing", "p99_ms");
    if (p50 && p99) {
      // This figure is in milliseconds and the next row's in microseconds, which is why their
      // limits read 5 and 1000.
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p50 < 5.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "Installer helper: ping on an open connection";
    const std::string target = "p99 < 1 ms";
    const auto p50 = counter("BM_InstallerPing", "p50_us");
    const auto p99 = counter("BM_InstallerPing", "p99_us");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.0f µs", *p50) + ", p99 " + fmt("%.0f µs", *p99), target, *p99 < 1000.0);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what =
        "System supervisor: root's launchctl print during 20,000 connection attempts from another user";
    const std::string target = "< 1 s";
    const auto p50 = counter("BM_SupervisorUnderConnectionFlood", "print_p50_ms");
    const auto most = counter("BM_SupervisorUnderConnectionFlood", "print_max_ms");
    if (p50 && most) {
      row(what, "p50 " + fmt("%.1f ms", *p50) + ", slowest " + fmt("%.1f ms", *most), target, *most < 1000.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const std::string what = "System supervisor: a killed audio host running again during the same flood";
    const auto restart = counter("BM_SupervisorUnderConnectionFlood", "restart_ms");
    const auto throttle = counter("BM_SupervisorUnderConnectionFlood", "throttle_ms");
    // The limit is not a constant: it comes from the same run as the measurement. Without it the
    // text falls back to words, so that the "not run" row still names a target.
    const std::string target = throttle ? "≤ its throttle interval (" + fmt("%.0f ms", *throttle) + ")"
                                        : std::string("≤ its throttle interval");
    // A negative restart time counts as no result. Without this test it would pass as below any
    // interval and print "met".
    if (restart && throttle && *restart >= 0) {
      row(what, fmt("%.0f ms", *restart), target, *restart <= *throttle);
    } else {
      not_run(what, target);
    }
  }

  {
    const std::string what = "Installer helper: the maker's signature of a 1 MB plug-in bundle, checked";
    const std::string target = "p50 < 20 ms";
    const auto p50 = counter("BM_PluginSignatureCheck", "p50_ms");
    const auto p99 = counter("BM_PluginSignatureCheck", "p99_ms");
    if (p50 && p99) {
      row(what, "p50 " + fmt("%.2f ms", *p50) + ", p99 " + fmt("%.2f ms", *p99), target, *p50 < 20.0);
    } else {
      not_run(what, target);
    }
  }

  // The update delegate and the framework, a 200 MB package.
  for (const auto& [name, what] : std::vector<std::pair<std::string, std::string>>{
           {"BM_UpdatePackageBackup", "Update: backing up a 200 MB package (copy_file_range)"},
           {"BM_UpdateBackupSignatureCheck", "Update: the backup's package signature, streamed (200 MB)"},
           {"BM_UpdateDownloadSignatureCheck", "Update: Ed25519ph check of a 200 MB download, streamed"}}) {
    const std::string target = "< 1 s";
    const auto p50 = counter(name, "p50_ms");
    const auto most = counter(name, "max_ms");
    if (p50 && most) {
      row(what, "p50 " + fmt("%.0f ms", *p50) + ", max " + fmt("%.0f ms", *most), target, *most < 1000.0);
    } else {
      not_run(what, target);
    }
  }
  {
    // Both checks read the same file in the same run, so their ratio holds
    // on any machine where the figures themselves do not.
    const std::string what = "Update: the package's check against the plain Ed25519ph check of the same 200 MB";
    const std::string target = "≤ 1.3×";
    const auto package = counter("BM_UpdateBackupSignatureCheck", "p50_ms");
    const auto plain = counter("BM_UpdateDownloadSignatureCheck", "p50_ms");
    // The check for zero protects the division below; a zero median is reported as not run.
    if (package && plain && *plain > 0.0) {
      // For example, 260 ms against 200 ms gives 1.30 and 280 ms gives 1.40, which misses the 1.3
      // limit.
      const double ratio = *package / *plain;
      row(what, "p50 " + fmt("%.0f ms", *package) + " vs " + fmt("%.0f ms", *plain) + " = " + fmt("%.2f×", ratio),
          target, ratio <= 1.3);
    } else {
      not_run(what, target);
    }
  }

  // The whole chain.
  {
    const std::string name = "BM_ChainImpulseLatency";
    const auto median = counter(name, "median_ms");
    const auto lo = counter(name, "min_ms");
    const auto hi = counter(name, "max_ms");
    const auto periods = counter(name, "periods");
    const auto floor = counter(name, "floor_ms");
    const auto above = counter(name, "above_floor_ms");
    const std::string what = "End-to-end impulse latency (player's cycle → device's cycle)";
    // The floor stands in the target column for comparison, but no verdict is given: the row
    // passes nullopt and shows a dash.
    if (median && lo && hi && periods && floor && above) {
      row(what,
          fmt("%.1f ms", *median) + " = " + fmt("%.2f periods", *periods) + " (min " + fmt("%.1f", *lo) + ", max " +
              fmt("%.1f", *hi) + "); " + fmt("%.1f ms", *above) + " above the floor",
          "floor " + fmt("%.1f ms", *floor) + " (1 period + 50 ms prebuffer)", std::nullopt);
    } else {
      not_run(what, "—");
    }
  }
  {
    const std::string what = "A gain or mute change heard on the real device (request → device)";
    const std::string target = "max < 1 s";
    const auto p50 = counter("BM_GainChangeHeard", "p50_ms");
    const auto most = counter("BM_GainChangeHeard", "max_ms");
    if (p50 && most) {
      row(what, "p50 " + fmt("%.0f ms", *p50) + ", max " + fmt("%.0f ms", *most), target, *most < 1000.0);
    } else {
      not_run(what, target);
    }
  }
  {
    const auto cpu = counter("BM_DaemonCpuOneAppPlaying", "cpu_pct_of_core");
    const auto run = counter("BM_DaemonCpuOneAppPlaying", "run_pct_of_core");
    const std::string what = "Daemon CPU, one application playing";
    // Only the processor share is needed for this row. The run time and the two wake-up costs are
    // optional and lengthen the text when present.
    if (cpu) {
      const auto bare = counter("BM_BareWakeUpCost", "us_per_wake_up");
      std::string scheduler = run ? " (threads' run time " + fmt("%.2f %%", *run) + ")" : "";
      const auto bare_long = counter("BM_BareWakeUpCost", "us_per_wake_up_after_500ms");
      if (bare) scheduler += "; one bare wake-up costs " + fmt("%.0f µs", *bare) + " here";
      // Needs the plain wake-up cost too, because this remark continues the sentence that the line
      // above begins.
      if (bare && bare_long) scheduler += " (" + fmt("%.0f µs", *bare_long) + " after 0.5 s asleep)";
      row(what, fmt("%.2f %% of one core", *cpu) + scheduler, "≤ 0.5 % of one core", *cpu <= 0.5);
    } else {
      not_run(what, "≤ 0.5 % of one core");
    }
  }
  {
    const std::string name = "BM_DaemonCpuOneAppPlaying";
    const auto queue = counter(name, "queue_wakes_per_s");
    const auto workers = counter(name, "worker_wakes_per_s");
    const auto rest = counter(name, "other_wakes_per_s");
    const auto buffers = counter(name, "buffers_per_s");
    const std::string what = "Daemon wake-ups per second, one application playing";
    const auto queue_ms = counter(name, "queue_ms_per_s");
    const auto workers_ms = counter(name, "worker_ms_per_s");
    const auto rest_ms = counter(name, "other_ms_per_s");
    // Gives an empty string when the time was not measured, so the wake-up counts are printed with
    // or without their cost.
    auto cost = [](const std::optional<double>& ms) { return ms ? " (" + fmt("%.2f ms/s", *ms) + ")" : std::string(); };
    if (queue && workers && rest && buffers) {
      // The factor allows a quarter more wake-ups than buffers: at 47 buffers per second the audio
      // queue may wake up to 58.75 times. Workers and other threads are shown but not limited.
      row(what,
          "audio queue " + fmt("%.0f", *queue) + cost(queue_ms) + " for " + fmt("%.0f", *buffers) +
              " buffers, workers " + fmt("%.0f", *workers) + cost(workers_ms) + ", other threads " +
              fmt("%.0f", *rest) + cost(rest_ms),
          "audio queue about one per buffer", *queue <= *buffers * 1.25);
    } else {
      not_run(what, "audio queue about one per buffer");
    }
  }
  // Unreadable input and missed targets also end here, so a calling script has to look at the
  // table or at stderr, not at the status.
  return 0;
}
