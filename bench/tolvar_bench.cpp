// SPDX-License-Identifier: MIT
// What the library costs above the sleeps it is built on, everything measured in the same run
// against simulated boards on pseudo-terminals, so that the ratios hold on a noisy machine.
//
// The yardstick is a bare 1 ms sleep of a thread with the default timer slack, as any program
// sleeps: a transaction sleeps once before its first poll and the board answers meanwhile, so
// one sleep is what any design that sleeps before it polls must take. The library's own
// Sleep(1) is timed beside it, so what a call takes above its own sleep shows too.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "board_announcements.h"
#include "board_units.h"
#include "link/session.h"
#include "platform/host/host_test_hooks.h"
#include "pty_board.h"
#include "support/fake_sysfs.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<boardsim::PtyBoard> boards[2];
double sleepMedianUs = 0;  // of the back-to-back bare sleeps
std::string peerScript;
std::string announceDirectory;
std::string noSysfs;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double p50, p99, min, max;
};

Stats StatsOf(std::vector<double> samples) {
  if (samples.empty()) return {0, 0, 0, 0};
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return {samples[n / 2], samples[std::min(n - 1, (n * 99) / 100)], samples.front(),
          samples.back()};
}

// The calling thread's CPU time, user and system, to the nanosecond.
double CpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// A bare 1 ms sleep of this thread, whose timer slack is the one it started with (the report
// names it; 50 us unless whoever started the benchmark changed its own): what any program's
// 1 ms sleep takes.
void DefaultThreadSleep() {
  timespec oneMillisecond{0, 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &oneMillisecond, &oneMillisecond) == EINTR) {
  }
}

// The library's own wait: the host layer's Sleep(1).
void LibrarySleep() { Sleep(1); }

// Sleeps timed between the calls of a measurement, so that the call and its yardstick meet
// the same load.
struct SleepSamples {
  explicit SleepSamples(void (*sleepOnce)()) : sleep(sleepOnce) {}
  void (*sleep)();
  std::vector<double> wall;
  double cpu = 0;

  void TimeOne(int sleeps = 1) {
    const double cpuBefore = CpuMicros();
    const auto start = Clock::now();
    for (int i = 0; i < sleeps; ++i) sleep();
    wall.push_back(Micros(Clock::now() - start));
    cpu += CpuMicros() - cpuBefore;
  }
  double Median() const { return StatsOf(wall).p50; }
  double CpuPerSample() const { return wall.empty() ? 0 : cpu / static_cast<double>(wall.size()); }
};

// The two sleeps alone, back to back, taken in turn: the yardsticks' own rows, and the default
// thread's is what the raw round trip and the peer are set against.
void BM_Floor_Sleep1(benchmark::State& state) {
  SleepSamples bare(DefaultThreadSleep), library(LibrarySleep);
  for (auto _ : state) {
    bare.TimeOne();
    library.TimeOne();
  }
  const Stats b = StatsOf(bare.wall);
  const Stats l = StatsOf(library.wall);
  sleepMedianUs = b.p50;
  state.counters["p50_us"] = b.p50;
  state.counters["p99_us"] = b.p99;
  state.counters["cpu_us_per_call"] = bare.CpuPerSample();
  state.counters["library_p50_us"] = l.p50;
  state.counters["library_p99_us"] = l.p99;
  state.counters["library_cpu_us_per_call"] = library.CpuPerSample();
  state.counters["library_ratio_p50_to_sleep"] = l.p50 / b.p50;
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
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["ratio_p50_to_sleep"] = s.p50 / sleepMedianUs;
}

// Each call is preceded by one bare 1 ms sleep of the default thread and one Sleep(1) of the
// library, each timed on its own, so that the export's median and CPU are set against sleeps
// that met the same load.
void MeasureExport(benchmark::State& state, const std::function<int32_t(HANDLE)>& call) {
  HANDLE handle = OpenRudo(1);
  if (handle == INVALID_HANDLE_VALUE) {
    state.SkipWithError("no board");
    return;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  SleepSamples sleeps(DefaultThreadSleep), ownSleeps(LibrarySleep);
  long allocationsSeen = 0;
  long failures = 0;
  unsigned long librarySleeps = 0;
  double cpu = 0;
  HostResetCalls();
  for (auto _ : state) {
    sleeps.TimeOne();
    ownSleeps.TimeOne();
    const unsigned long sleepsBefore = HostCallCount(HostCall::Sleep);
    const double cpuBefore = CpuMicros();
    allocations::StartCounting();
    const auto start = Clock::now();
    failures += call(handle) != ResultOk;
    const auto took = Clock::now() - start;
    allocationsSeen += allocations::StopCounting();
    cpu += CpuMicros() - cpuBefore;
    librarySleeps += HostCallCount(HostCall::Sleep) - sleepsBefore;
    samples.push_back(Micros(took));
  }
  const double heapAllocations = static_cast<double>(HostCallCount(HostCall::HeapAlloc));
  CloseRudo(handle);
  const Stats s = StatsOf(samples);
  const double n = static_cast<double>(samples.size());
  const double sleepMedian = sleeps.Median();
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["sleep_p50_us"] = sleepMedian;
  state.counters["ratio_p50_to_sleep"] = s.p50 / sleepMedian;
  state.counters["above_sleep_us"] = s.p50 - sleepMedian;
  state.counters["library_sleep_p50_us"] = ownSleeps.Median();
  state.counters["ratio_p50_to_library_sleep"] = s.p50 / ownSleeps.Median();
  state.counters["cpu_us_per_call"] = cpu / n;
  state.counters["sleep_cpu_us"] = sleeps.CpuPerSample();
  state.counters["cpu_above_sleep_us"] = cpu / n - sleeps.CpuPerSample();
  state.counters["sleeps_per_call"] = static_cast<double>(librarySleeps) / n;
  state.counters["allocations_per_call"] =
      (static_cast<double>(allocationsSeen) + heapAllocations) / n;
  state.counters["failed_calls"] = static_cast<double>(failures);
}

uint8_t byteValue;
uint16_t wordValue;
int32_t countValue;
wchar_t version[TOLVAR_VERSION_CAPACITY];
wchar_t detail[TOLVAR_VERSION_CAPACITY];

void BM_GetDin(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return GetDin(h, &wordValue); });
}
void BM_GetDout(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return GetDout(h, &byteValue); });
}
void BM_SetDout(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return SetDout(h, 0x5A); });
}
void BM_GetCounter(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return GetCounter(h, 0, &countValue); });
}
void BM_SetCounter(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return SetCounter(h, 0, CounterStart); });
}
void BM_GetFwVersion(benchmark::State& s) {
  MeasureExport(s, [](HANDLE h) { return GetFwVersion(h, version, detail); });
}

// OpenRudo and CloseRudo of a present board, each timed on its own after a timed bare 1 ms
// sleep: the first attempt finds and opens the port, so no sleep is part of either.
void BM_OpenClosePresent(benchmark::State& state) {
  std::vector<double> opens, closes;
  SleepSamples sleeps(DefaultThreadSleep);
  for (auto _ : state) {
    sleeps.TimeOne();
    auto start = Clock::now();
    HANDLE handle = OpenRudo(1);
    opens.push_back(Micros(Clock::now() - start));
    if (handle == INVALID_HANDLE_VALUE) {
      state.SkipWithError("no board");
      return;
    }
    start = Clock::now();
    CloseRudo(handle);
    closes.push_back(Micros(Clock::now() - start));
  }
  const Stats open = StatsOf(opens);
  const Stats close = StatsOf(closes);
  const double sleepMedian = sleeps.Median();
  state.counters["sleep_p50_us"] = sleepMedian;
  state.counters["open_p50_us"] = open.p50;
  state.counters["open_p99_us"] = open.p99;
  state.counters["open_ratio_to_sleep"] = open.p50 / sleepMedian;
  state.counters["close_p50_us"] = close.p50;
  state.counters["close_p99_us"] = close.p99;
  state.counters["close_ratio_to_sleep"] = close.p50 / sleepMedian;
}

// Times OpenRudo of unit 2 while nothing of unit 2 is present, whatever else the host's
// sources hold: each call is 100 attempts, each a whole search, and 100 sleeps (as the tests
// count). Each call is preceded by 100 of the library's own Sleep(1)s, timed together, as its
// yardstick.
void MeasureAbsentOpen(
    benchmark::State& state, const std::function<void()>& beforeEach = [] {}) {
  std::vector<double> samples;
  SleepSamples hundredSleeps(LibrarySleep);
  // As shipped: the tests' count of every host call costs an atomic update per call, several
  // for each device a search walks.
  HostStopCountingCalls();
  for (auto _ : state) {
    hundredSleeps.TimeOne(100);
    beforeEach();
    const auto start = Clock::now();
    HANDLE handle = OpenRudo(2);
    samples.push_back(Micros(Clock::now() - start));
    if (handle != INVALID_HANDLE_VALUE) {
      CloseRudo(handle);
      state.SkipWithError("unit 2 found");
      return;
    }
  }
  const Stats s = StatsOf(samples);
  const double yardstick = hundredSleeps.Median();
  state.counters["p50_ms"] = s.p50 / 1000;
  state.counters["hundred_sleeps_ms"] = yardstick / 1000;
  state.counters["ratio_to_100_sleeps"] = s.p50 / yardstick;
  // What one attempt costs above its sleep.
  state.counters["attempt_us"] = (s.p50 - yardstick) / 100;
}

// Both units' own boards withdrawn for the length of one measurement.
class UnitsWithdrawn {
 public:
  UnitsWithdrawn() {
    for (auto& board : boards) board->Unannounce();
  }
  ~UnitsWithdrawn() {
    std::string error;
    for (int unit = 1; unit <= 2; ++unit) {
      if (!boards[unit - 1]->Announce(announceDirectory, "unit" + std::to_string(unit), error)) {
        std::fprintf(stderr, "tolvar_bench: %s\n", error.c_str());
        std::exit(1);
      }
    }
  }
};

// A hub port no unit sits at: the board's own hardware id, so each is looked at in full.
std::string OtherLocation(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "Port_#%04d.Hub_#0004", i % 9999 + 1);
  return text;
}

// A change to a directory that no reader takes for an entry of its own.
void TouchDirectory(const std::string& directory) {
  const std::string path = directory + "/.touched";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  unlink(path.c_str());
}

// Long enough for a directory's last change to have settled (as once every simulator has
// started, or sysfs between plugs), whatever file system holds it.
constexpr auto SettleTime = std::chrono::seconds(3);

// Absent-unit OpenRudo with N boards of other locations announced by running simulators, in a
// directory either settled (nothing written there for 3 s, as once every simulator has started)
// or changed just before each call (as while simulators come and go).
void BM_OpenAbsent_Announced(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool settled = state.range(1) != 0;
  UnitsWithdrawn withdrawn;
  std::vector<std::unique_ptr<boardsim::PtyBoard>> others;
  std::string error;
  for (int i = 0; i < count; ++i) {
    others.push_back(std::make_unique<boardsim::PtyBoard>(
        OtherLocation(i), std::vector<std::string>{BoardHardware.hardwareId}));
    char name[16];
    std::snprintf(name, sizeof name, "other%03d", i);
    if (!others.back()->Start(error) || !others.back()->Announce(announceDirectory, name, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  if (settled) {
    std::this_thread::sleep_for(SettleTime);
    MeasureAbsentOpen(state);
  } else {
    MeasureAbsentOpen(state, [] { TouchDirectory(announceDirectory); });
  }
}

// Absent-unit OpenRudo with N USB serial terminals of other locations in a fake sysfs tree,
// beside the terminals no USB serial port has (the consoles and virtual terminals a machine
// always lists), its directory either settled (as between plugs) or changed just before each
// call (as while devices come and go).
void BM_OpenAbsent_Sysfs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool settled = state.range(1) != 0;
  UnitsWithdrawn withdrawn;
  testsupport::FakeSysfs sysfs;
  for (int i = 0; i < count; ++i) {
    const std::string chain = "4." + std::to_string(i % 9999 + 1);
    sysfs.AcmTerminal(sysfs.UsbDevice(1, chain, "0483", "5740", "0200"),
                      "ttyACM" + std::to_string(i));
  }
  for (int i = 0; i < 64; ++i) sysfs.VirtualTerminal("tty" + std::to_string(i));
  for (int i = 0; i < 4; ++i) sysfs.PlatformTerminal("ttyS" + std::to_string(i));
  HostSetSysfsRoot(sysfs.Root());
  if (settled) {
    std::this_thread::sleep_for(SettleTime);
    MeasureAbsentOpen(state);
  } else {
    MeasureAbsentOpen(state, [&sysfs] { TouchDirectory(sysfs.Root() + "/class/tty"); });
  }
  HostSetSysfsRoot(noSysfs);
}

// Absent-unit OpenRudo over this machine's own sysfs, where each search lists /sys/class/tty
// to learn whether its terminals changed.
void BM_OpenAbsent_SystemSysfs(benchmark::State& state) {
  UnitsWithdrawn withdrawn;
  double entries = 0;
  if (DIR* listing = opendir("/sys/class/tty")) {
    while (const dirent* entry = readdir(listing)) entries += entry->d_name[0] != '.';
    closedir(listing);
  }
  state.counters["entries"] = entries;
  HostSetSysfsRoot("");
  MeasureAbsentOpen(state);
  HostSetSysfsRoot(noSysfs);
}

// Absent-unit OpenRudo over N devices of the test fixture: the walk alone, no file read.
void BM_OpenAbsent_InMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  UnitsWithdrawn withdrawn;
  std::vector<HostDevice> devices;
  for (int i = 0; i < count; ++i) {
    HostDevice d;
    d.portName = L"COM" + std::to_wstring(100 + i);
    d.hardwareIds =
        HostMultiStringProperty({L"USB\\VID_0483&PID_5740&REV_0200", L"USB\\VID_0483&PID_5740"});
    const std::string location = OtherLocation(i);
    d.location = HostStringProperty(std::wstring(location.begin(), location.end()));
    devices.push_back(d);
  }
  HostSetFixtureDevices(devices);
  MeasureAbsentOpen(state);
  HostSetFixtureDevices({});
}

// Threads calling GetDin on one unit or both: every round measures each thread count once, one
// after the other, and each count's ratio is taken to the single thread of the same round, so
// a burst of load elsewhere moves one round's figures, not the median.
constexpr int ContentionCalls = 480;
constexpr int ContentionRounds = 5;
constexpr int ContentionThreads[] = {1, 2, 4, 8, 16};

struct ContentionRound {
  double callsPerSecond;
  double busyShare;
  int failed;
};

ContentionRound RunContention(int threads, int units, HANDLE* handles) {
  std::atomic<int> busy{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < ContentionCalls / threads; ++i) {
        uint16_t value = 0;
        const int32_t result = GetDin(handles[(t + i) % units], &value);
        if (result == ResultBusy)
          ++busy;
        else if (result != ResultOk)
          ++failed;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {ContentionCalls / seconds, static_cast<double>(busy) / ContentionCalls, failed.load()};
}

void BM_Contention(benchmark::State& state) {
  const int units = static_cast<int>(state.range(0));
  HANDLE handles[2] = {OpenRudo(1), units == 2 ? OpenRudo(2) : INVALID_HANDLE_VALUE};
  if (handles[0] == INVALID_HANDLE_VALUE || (units == 2 && handles[1] == INVALID_HANDLE_VALUE)) {
    state.SkipWithError("no board");
    return;
  }
  constexpr std::size_t kCounts = sizeof ContentionThreads / sizeof ContentionThreads[0];
  std::vector<double> rates[kCounts], ratios[kCounts], busy[kCounts];
  int failed = 0;
  for (auto _ : state) {
    for (int round = 0; round < ContentionRounds; ++round) {
      double single = 0;
      for (std::size_t k = 0; k < kCounts; ++k) {
        const ContentionRound r = RunContention(ContentionThreads[k], units, handles);
        if (k == 0) single = r.callsPerSecond;
        rates[k].push_back(r.callsPerSecond);
        ratios[k].push_back(r.callsPerSecond / single);
        busy[k].push_back(r.busyShare);
        failed += r.failed;
      }
    }
  }
  for (HANDLE h : handles) {
    if (h != INVALID_HANDLE_VALUE) CloseRudo(h);
  }
  for (std::size_t k = 0; k < kCounts; ++k) {
    const std::string prefix = "t" + std::to_string(ContentionThreads[k]) + "_";
    const Stats ratio = StatsOf(ratios[k]);
    state.counters[prefix + "calls_per_s"] = StatsOf(rates[k]).p50;
    state.counters[prefix + "ratio_median"] = ratio.p50;
    state.counters[prefix + "ratio_min"] = ratio.min;
    state.counters[prefix + "ratio_max"] = ratio.max;
    state.counters[prefix + "busy_share"] = StatsOf(busy[k]).p50;
  }
  state.counters["rounds"] = ContentionRounds;
  state.counters["failed_calls"] = failed;
}

// Threads calling GetDin on unit 1 back to back, sharing a fixed number of calls between them
// (40 a thread), as many pollers of one unit do: the share of calls refused with ResultBusy,
// and the calls carried out by the thread that got fewest over those of the one that got most.
constexpr int FairnessCallsPerThread = 40;
constexpr int FairnessRounds = 3;

struct FairnessRound {
  double busyShare;
  double slowestToFastest;
  int failed;
};

FairnessRound RunFairness(int threads, HANDLE handle) {
  const int calls = FairnessCallsPerThread * threads;
  std::atomic<int> left{calls};
  std::atomic<int> busy{0};
  std::atomic<int> failed{0};
  std::vector<int> done(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (left.fetch_sub(1) > 0) {
        uint16_t value = 0;
        const int32_t result = GetDin(handle, &value);
        if (result == ResultOk)
          ++done[static_cast<std::size_t>(t)];
        else if (result == ResultBusy)
          ++busy;
        else
          ++failed;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const auto [fewest, most] = std::minmax_element(done.begin(), done.end());
  return {static_cast<double>(busy) / calls,
          *most == 0 ? 0.0 : static_cast<double>(*fewest) / *most, failed.load()};
}

void BM_Fairness(benchmark::State& state) {
  HANDLE handle = OpenRudo(1);
  if (handle == INVALID_HANDLE_VALUE) {
    state.SkipWithError("no board");
    return;
  }
  constexpr std::size_t kCounts = sizeof ContentionThreads / sizeof ContentionThreads[0];
  std::vector<double> busy[kCounts], spread[kCounts];
  int failed = 0;
  for (auto _ : state) {
    for (int round = 0; round < FairnessRounds; ++round) {
      for (std::size_t k = 0; k < kCounts; ++k) {
        const FairnessRound r = RunFairness(ContentionThreads[k], handle);
        busy[k].push_back(r.busyShare);
        spread[k].push_back(r.slowestToFastest);
        failed += r.failed;
      }
    }
  }
  CloseRudo(handle);
  for (std::size_t k = 0; k < kCounts; ++k) {
    const std::string prefix = "t" + std::to_string(ContentionThreads[k]) + "_";
    const Stats b = StatsOf(busy[k]);
    const Stats s = StatsOf(spread[k]);
    state.counters[prefix + "busy_share"] = b.p50;
    state.counters[prefix + "busy_share_max"] = b.max;
    state.counters[prefix + "slowest_to_fastest"] = s.p50;
    state.counters[prefix + "slowest_to_fastest_min"] = s.min;
  }
  state.counters["rounds"] = FairnessRounds;
  state.counters["calls_per_thread"] = FairnessCallsPerThread;
  state.counters["failed_calls"] = failed;
}

// The same query exchange done by a plain python3-serial client against the same simulator.
void BM_Peer_PythonSerial(benchmark::State& state) {
  for (auto _ : state) {
    // Debian's own interpreter, which python3-serial belongs to.
    const std::string command =
        "/usr/bin/python3 " + peerScript + " " + boards[0]->DevicePath() + " 1000";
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
    state.counters["ratio_p50_to_sleep"] = p50 / sleepMedianUs;
  }
}

// Two hundred simulators hold four descriptors each; a soft limit of 1024 would not do.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = 4096;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The processors this run may use, as taskset gave them: "0,1" or "0-15".
std::string AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(cpu);
    if (last > cpu) text += (last == cpu + 1 ? "," : "-") + std::to_string(last);
    cpu = last;
  }
  return text;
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
BENCHMARK(BM_OpenClosePresent)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAbsent_Announced)
    ->Args({0, 1})
    ->Args({8, 1})
    ->Args({200, 1})
    ->Args({200, 0})
    ->ArgNames({"files", "settled"})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAbsent_Sysfs)
    ->Args({2, 1})
    ->Args({200, 1})
    ->Args({2000, 1})
    ->Args({200, 0})
    ->ArgNames({"terminals", "settled"})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAbsent_SystemSysfs)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAbsent_InMemory)
    ->Arg(200)
    ->ArgName("devices")
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contention)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("units")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fairness)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_PythonSerial)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  RaiseDescriptorLimit();
  char pattern[] = "/tmp/tolvar-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("tolvar_bench: mkdtemp");
    return 1;
  }
  const std::string directory = pattern;
  announceDirectory = directory;
  noSysfs = directory + "/no-sysfs";
  HostSetAnnounceDirectory(directory);
  HostSetSysfsRoot(noSysfs);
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
  // The yardstick is a default thread's sleep: this thread's slack as it started, the
  // default every thread has unless it changed its own.
  benchmark::AddCustomContext("timer_slack_ns", std::to_string(prctl(PR_GET_TIMERSLACK)));
  benchmark::AddCustomContext("cpus_allowed", AllowedCpus());
  benchmark::AddCustomContext("announcements_probed_per_search",
                              std::to_string(MaxAnnouncementsProbed));
  benchmark::AddCustomContext("announcements_read_per_search",
                              std::to_string(MaxAnnouncementsRead));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& board : boards) board.reset();
  rmdir(directory.c_str());
  return 0;
}
