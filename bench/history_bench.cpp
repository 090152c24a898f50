// SPDX-License-Identifier: MIT
// tolvard's history under load: changes handed to the store through the real hub at a paced
// rate while the writer commits on its own thread (whether it keeps up, and how long a
// reading's hand-over takes), the store's size per million changes, and the queries over one
// day of a busy board.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "history_reader.h"
#include "history_recorder.h"
#include "history_store.h"
#include "history_time.h"
#include "snapshot_hub.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t Second = 1000000;
constexpr int64_t Day = 86400 * Second;

// The stores go beside the build, on the machine's own disk rather than in memory.
std::string StoreFolder(const char* name) {
  const std::string folder = std::string(TOLVAR_BENCH_STORE_DIR) + "/" + name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The changes per second asked of the recorder: the two units' pollers together, each change a
// reading that differs from the one before, published through the hub as a poller does.
void BM_History_KeepsUp(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const int64_t seconds = state.range(1);
  const std::string folder = StoreFolder("history-keeps-up");
  tolvard::SnapshotHub hub({1, 2});
  tolvard::HistorySettings settings;
  settings.enabled = true;
  settings.path = folder + "/history.db";
  settings.maxMb = 1024;
  tolvard::HistoryRecorder recorder(settings, hub, {});
  recorder.Start();
  std::vector<double> handOver;
  double drainMs = 0;
  int64_t changes = 0;
  for (auto _ : state) {
    const int64_t total = rate * seconds;
    handOver.reserve(static_cast<std::size_t>(total));
    unitwatch::UnitSnapshot snapshot[2];
    for (int u = 0; u < 2; ++u) {
      snapshot[u].unit = u + 1;
      snapshot[u].state = unitwatch::UnitState::Present;
      snapshot[u].hasValues = true;
    }
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000 / rate));
      unitwatch::UnitSnapshot& s = snapshot[i % 2];
      s.din = static_cast<uint16_t>(s.din + 1);
      s.dout = static_cast<uint8_t>(s.din >> 4);
      s.readings += 1;
      const Clock::time_point before = Clock::now();
      hub.Publish(s);
      handOver.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    changes = total;
    const Clock::time_point sent = Clock::now();
    // Every change and the two units' first states, written within a generous bound.
    while (recorder.Status().written < static_cast<uint64_t>(total + 2) &&
           Clock::now() - sent < 60s) {
      std::this_thread::sleep_for(1ms);
    }
    drainMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  }
  const tolvard::RecorderStatus status = recorder.Status();
  recorder.Stop();
  state.counters["rate_per_s"] = static_cast<double>(rate);
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["written"] = static_cast<double>(status.written);
  state.counters["dropped"] = static_cast<double>(status.dropped);
  state.counters["lost"] = static_cast<double>(status.lost);
  state.counters["hand_over_p99_us"] = Percentile(handOver, 0.99);
  state.counters["hand_over_max_us"] = Percentile(handOver, 1.0);
  state.counters["drain_ms"] = drainMs;
  state.counters["interval_ms"] = 50;  // the service's default interval, the bound of a delay
  std::filesystem::remove_all(folder);
}

// A million changes appended in the writer's batches: the store alone, and its size.
void BM_History_MillionChanges(benchmark::State& state) {
  const std::string folder = StoreFolder("history-million");
  const std::string path = folder + "/history.db";
  constexpr int64_t Rows = 1000000;
  constexpr int64_t Batch = 5000;
  double seconds = 0;
  for (auto _ : state) {
    tolvard::HistoryStore store;
    std::string error;
    if (!store.Open(path, int64_t{1} << 40, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const int64_t first = tolvard::WallClockUs() - Day;
    const Clock::time_point start = Clock::now();
    std::vector<tolvard::Event> events;
    uint16_t din = 0;
    for (int64_t i = 0; i < Rows; i += Batch) {
      events.clear();
      for (int64_t j = i; j < i + Batch; ++j) {
        tolvard::Event e;
        e.timeUs = first + j * 10000;  // a change each 10 ms
        e.unit = 1;
        e.dinChanged = static_cast<uint16_t>(1U << (j % 16));
        din = static_cast<uint16_t>(din ^ e.dinChanged);
        e.din = din;
        e.dout = static_cast<uint8_t>(j / 1000);
        events.push_back(e);
      }
      if (!store.Append(events, error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    store.Close();
  }
  state.counters["rows_per_s"] = static_cast<double>(Rows) / seconds;
  state.counters["mib_per_million"] = static_cast<double>(FileBytes(path)) / (1024.0 * 1024.0);
  std::filesystem::remove_all(folder);
}

// One day of a busy board: both units, an input or output changing every 100 ms each, the
// counters sampled each minute, a command a minute; then the day drawn in 1000 points per lane
// (all 16 inputs, 8 outputs, both counters, the state and the commands of each unit), and one
// page of 1000 rows from the middle of the day.
void BM_History_BusyDay(benchmark::State& state) {
  const std::string folder = StoreFolder("history-busy-day");
  const std::string path = folder + "/history.db";
  const int64_t dayStart = (tolvard::WallClockUs() / Day - 2) * Day;
  int64_t rows = 0;
  {
    tolvard::HistoryStore store;
    std::string error;
    if (!store.Open(path, int64_t{1} << 40, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<tolvard::Event> events;
    uint16_t din[2] = {0, 0};
    for (int64_t t = 0; t < Day; t += 100000) {
      for (int32_t unit = 1; unit <= 2; ++unit) {
        tolvard::Event e;
        e.timeUs = dayStart + t + unit;
        e.unit = unit;
        const int64_t step = t / 100000;
        e.dinChanged = static_cast<uint16_t>(1U << ((step * 7 + unit) % 16));
        din[unit - 1] = static_cast<uint16_t>(din[unit - 1] ^ e.dinChanged);
        e.din = din[unit - 1];
        e.dout = static_cast<uint8_t>(step / 600);
        events.push_back(e);
        if (t % (60 * Second) == 0) {
          tolvard::Event counters;
          counters.timeUs = e.timeUs;
          counters.unit = unit;
          counters.kind = tolvard::EventKind::Counters;
          counters.counts[0] = static_cast<int32_t>(step);
          events.push_back(counters);
          tolvard::Event command;
          command.timeUs = e.timeUs;
          command.unit = unit;
          command.kind = tolvard::EventKind::Command;
          command.command = "set-dout";
          command.argument = "0x05";
          command.from = tolvard::CommandFrom{"local", "uid 1000 pid 4242"};
          command.outcome = "ok";
          events.push_back(command);
        }
      }
      if (events.size() >= 10000) {
        rows += static_cast<int64_t>(events.size());
        if (!store.Append(events, error)) {
          state.SkipWithError(error.c_str());
          return;
        }
        events.clear();
      }
    }
    rows += static_cast<int64_t>(events.size());
    if (!store.Append(events, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  tolvard::HistoryReader reader(path, 60s);
  tolvard::HistoryQuery drawing;
  drawing.fromUs = dayStart;
  drawing.toUs = dayStart + Day;
  drawing.units = {1, 2};
  drawing.points = 1000;
  tolvard::HistoryQuery page = drawing;
  page.points = 0;
  page.fromUs = dayStart + Day / 2;
  page.limit = 1000;
  std::vector<double> drawMs;
  std::vector<double> pageMs;
  std::size_t drawBytes = 0;
  bool good = true;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const tolvard::HistoryAnswer drawn = reader.Run(drawing, 64 << 20);
    drawMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    const tolvard::HistoryAnswer paged = reader.Run(page, 64 << 20);
    pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    good = good && drawn.ok && paged.ok && paged.result["events"].size() == 1000;
    if (drawn.ok) drawBytes = drawn.result.dump().size();
  }
  if (!good) state.SkipWithError("a query failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["store_mib"] = static_cast<double>(FileBytes(path)) / (1024.0 * 1024.0);
  state.counters["draw_p50_ms"] = Percentile(drawMs, 0.5);
  state.counters["draw_max_ms"] = Percentile(drawMs, 1.0);
  state.counters["draw_kib"] = static_cast<double>(drawBytes) / 1024.0;
  state.counters["page_p50_ms"] = Percentile(pageMs, 0.5);
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_History_KeepsUp)->Args({10000, 10})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_MillionChanges)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_BusyDay)->Iterations(5)->Unit(benchmark::kMillisecond);
