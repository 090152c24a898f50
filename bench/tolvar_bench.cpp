// What a transaction costs against its floor, everything measured in the same run against
// simulated boards on pseudo-terminals, so that the ratios hold on a noisy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "link/session.h"
#include "platform/host/host_test_hooks.h"
#include "pty_board.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<boardsim::PtyBoard> boards[2];
double sleepMedianUs = 0;
double roundTripMedianUs = 0;
double singleThreadRate[3] = {0, 0, 0};  // by number of units
std::string peerScript;
std::string announceDirectory;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p50, p99;
};

Stats StatsOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return {samples[n / 2], samples[std::min(n - 1, (n * 99) / 100)]};
}

double CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
         usage.ru_stime.tv_usec;
}

void BM_Floor_Sleep1(benchmark::State& state) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  const double cpuBefore = CpuMicros();
  for (auto _ : state) {
    const auto start = Clock::now();
    Sleep(1);
    samples.push_back(Micros(Clock::now() - start));
  }
  const double cpu = CpuMicros() - cpuBefore;
  const Stats s = StatsOf(samples);
  sleepMedianUs = s.p50;
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["cpu_us_per_call"] = cpu / static_cast<double>(samples.size());
}

// One query line to the simulator and its whole reply, with blocking reads, no polling.
void BM_Floor_RawRoundTrip(benchmark::State& state) {
  const int fd = open(boards[0]->DevicePath().c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const char query[] = "AT+GETIOPORT=DIP0,DIP1\r";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (write(fd, query, sizeof query - 1) != static_cast<ssize_t>(sizeof query - 1)) break;
    int lineEnds = 0;
    char bytes[128];
    while (lineEnds < 3) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 2000) <= 0) break;
      const ssize_t n = read(fd, bytes, sizeof bytes);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lineEnds += bytes[i] == '\n';
    }
    samples.push_back(Micros(Clock::now() - start));
  }
  close(fd);
  const Stats s = StatsOf(samples);
  roundTripMedianUs = s.p50;
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
}

void MeasureExport(benchmark::State& state, const std::function<int32_t(HANDLE)>& call) {
  HANDLE handle = OpenRudo(1);
  if (handle == INVALID_HANDLE_VALUE) {
    state.SkipWithError("no board");
    return;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  long allocationsSeen = 0;
  long failures = 0;
  HostResetCalls();
  const double cpuBefore = CpuMicros();
  for (auto _ : state) {
    allocations::StartCounting();
    const auto start = Clock::now();
    failures += call(handle) != ResultOk;
    const auto took = Clock::now() - start;
    allocationsSeen += allocations::StopCounting();
    samples.push_back(Micros(took));
  }
  const double cpu = CpuMicros() - cpuBefore;
  CloseRudo(handle);
  const Stats s = StatsOf(samples);
  const double n = static_cast<double>(samples.size());
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["ratio_p50_to_floor"] = s.p50 / (sleepMedianUs + roundTripMedianUs);
  state.counters["cpu_us_per_call"] = cpu / n;
  state.counters["allocations_per_call"] =
      static_cast<double>(allocationsSeen + static_cast<long>(HostCallCount(HostCall::HeapAlloc))) / n;
  state.counters["failed_calls"] = static_cast<double>(failures);
}

uint8_t byteValue;
uint16_t wordValue;
int32_t countValue;
wchar_t version[TOLVAR_VERSION_CAPACITY];
wchar_t detail[TOLVAR_VERSION_CAPACITY];

void BM_GetDin(benchmark::State& s) { MeasureExport(s, [](HANDLE h) { return GetDin(h, &wordValue); }); }
void BM_GetDout(benchmark::State& s) { MeasureExport(s, [](HANDLE h) { return GetDout(h, &byteValue); }); }
void BM_SetDout(benchmark::State& s) { MeasureExport(s, [](HANDLE h) { return SetDout(h, 0x5A); }); }
void BM_GetCounter(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return GetCounter(h, 0, &countValue); });
}
void BM_SetCounter(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return SetCounter(h, 0, CounterStart); });
}
void BM_GetFwVersion(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return GetFwVersion(h, version, detail); });
}

// OpenRudo of an absent unit among many devices that do not match: 100 walks of the table.
void BM_OpenAbsentAmong200Devices(benchmark::State& state) {
  std::vector<HostDevice> devices;
  for (int i = 0; i < 200; ++i) {
    HostDevice d;
    d.portName = L"COM" + std::to_wstring(100 + i);
    d.hardwareIds = HostMultiStringProperty({L"USB\\VID_1234&PID_0001&REV_0100", L"USB\\VID_1234&PID_0001"});
    d.location = HostStringProperty(L"Port_#0003.Hub_#0002");
    devices.push_back(d);
  }
  HostSetFixtureDevices(devices);
  boards[1]->Unannounce();  // unit 2 is the absent one
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    HANDLE handle = OpenRudo(2);
    samples.push_back(Micros(Clock::now() - start));
    if (handle != INVALID_HANDLE_VALUE) {
      CloseRudo(handle);
      state.SkipWithError("unit 2 found");
      break;
    }
  }
  HostSetFixtureDevices({});
  std::string error;
  boards[1]->Announce(announceDirectory, "unit2", error);
  const Stats s = StatsOf(samples);
  state.counters["p50_ms"] = s.p50 / 1000;
  state.counters["ratio_to_100_sleeps"] = s.p50 / (100 * sleepMedianUs);
}

// Threads calling GetDin for a fixed number of calls in all, on one unit or on both.
void BM_Contention(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int units = static_cast<int>(state.range(1));
  constexpr int kCalls = 480;
  HANDLE handles[2] = {OpenRudo(1), units == 2 ? OpenRudo(2) : INVALID_HANDLE_VALUE};
  std::atomic<int> busy{0};
  std::atomic<int> failed{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kCalls / threads; ++i) {
          uint16_t value = 0;
          const int32_t result = GetDin(handles[(t + i) % units], &value);
          if (result == ResultBusy) ++busy;
          else if (result != ResultOk) ++failed;
        }
      });
    }
    for (std::thread& w : workers) w.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  for (HANDLE h : handles) {
    if (h != INVALID_HANDLE_VALUE) CloseRudo(h);
  }
  const double rate = kCalls / seconds;
  if (threads == 1) singleThreadRate[units] = rate;
  state.counters["calls_per_s"] = rate;
  state.counters["ratio_to_1_thread"] = rate / singleThreadRate[units];
  state.counters["busy_share"] = static_cast<double>(busy) / kCalls;
  state.counters["failed_calls"] = failed.load();
}

// The same query exchange done by a plain python3-serial client against the same simulator.
void BM_Peer_PythonSerial(benchmark::State& state) {
  for (auto _ : state) {
    // Debian's own interpreter, which python3-serial belongs to.
    const std::string command = "/usr/bin/python3 " + peerScript + " " + boards[0]->DevicePath() + " 1000";
    FILE* out = popen(command.c_str(), "r");
    char line[512] = {};
    const bool read = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
    const int status = out == nullptr ? -1 : pclose(out);
    double p50 = 0, p99 = 0;
    if (!read || status != 0 ||
        std::sscanf(line, "{\"calls\": %*d, \"p50_us\": %lf, \"p99_us\": %lf}", &p50, &p99) != 2) {
      state.SkipWithError("python3-serial client failed");
      return;
    }
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["ratio_p50_to_floor"] = p50 / (sleepMedianUs + roundTripMedianUs);
  }
}

}  // namespace

BENCHMARK(BM_Floor_Sleep1)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_RawRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetDin)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetDout)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetDout)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCounter)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetCounter)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetFwVersion)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAbsentAmong200Devices)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contention)
    ->ArgsProduct({{1, 2, 4, 8, 16}, {1, 2}})
    ->ArgNames({"threads", "units"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_PythonSerial)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  char pattern[] = "/tmp/tolvar-bench-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  announceDirectory = directory;
  HostSetAnnounceDirectory(directory);
  HostSetSysfsRoot(directory + "/no-sysfs");
  peerScript = std::string(TOLVAR_BENCH_DIR) + "/peer_client.py";
  std::string error;
  for (int unit = 1; unit <= 2; ++unit) {
    boards[unit - 1] = std::make_unique<boardsim::PtyBoard>(unit);
    if (!boards[unit - 1]->Start(error) ||
        !boards[unit - 1]->Announce(directory, "unit" + std::to_string(unit), error)) {
      std::fprintf(stderr, "tolvar_bench: %s\n", error.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& board : boards) board.reset();
  rmdir(directory.c_str());
  return 0;
}
