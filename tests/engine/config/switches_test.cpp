// Engine switches, thread counts and the scheduler allocation log.
#include "config/switches.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "sonaro.h"
#include "support/log_capture.h"

namespace {

using parlivo::test::LogCapture;

// Sets (or with null unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char *name_;
};

TEST(Switches, FlagsAndValues) {
  struct Case {
    const char *value;
    bool flag;
    bool has_value;
  };
  for (const Case &c : {Case{nullptr, false, false}, Case{"", false, false}, Case{"1", true, true},
                        Case{"yes", true, true}, Case{"false", true, true}, Case{"off", true, true},
                        Case{"0", false, true}, Case{"00", false, true}, Case{"0x1", false, true}}) {
    ScopedEnv env("SONARO_TEST_SWITCH", c.value);
    EXPECT_EQ(sonaro::env_flag("SONARO_TEST_SWITCH"), c.flag) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(sonaro::env_value("SONARO_TEST_SWITCH") != nullptr, c.has_value) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(sonaro::env_value(nullptr), nullptr);
}

TEST(Switches, ForcingFlashWinsOverTurningItOff) {
  struct Case {
    const char *no_flash, *force_flash;
    bool first_in, second_in, first, second;
  };
  for (const Case &c : {Case{nullptr, nullptr, true, false, true, false}, Case{"1", nullptr, true, true, false, false},
                        Case{"false", nullptr, true, true, false, false}, Case{"0", nullptr, true, false, true, false},
                        Case{nullptr, "1", false, false, true, true}, Case{"1", "1", true, false, true, true}}) {
    ScopedEnv a("SONARO_NO_FLASH", c.no_flash);
    ScopedEnv b("SONARO_FORCE_FLASH", c.force_flash);
    bool first = c.first_in, second = c.second_in;
    sonaro::apply_flash_overrides(&first, &second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

// Runs the body with the process's affinity narrowed to n processors.
#if defined(_WIN32)
template <class Body>
void with_processors(int n, Body body) {
  DWORD_PTR saved = 0, system = 0, narrow = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system));
  int taken = 0;
  for (DWORD_PTR bit = 1; bit != 0 && taken < n; bit <<= 1)
    if (saved & bit) narrow |= bit, ++taken;
  if (taken < n) GTEST_SKIP() << "needs " << n << " processors";
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), narrow));
  body();
  SetProcessAffinityMask(GetCurrentProcess(), saved);
}

int processors_in_mask() {
  DWORD_PTR mask = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &mask, &system)) return 0;
  int n = 0;
  for (; mask != 0; mask &= mask - 1) ++n;
  return n;
}
#else
template <class Body>
void with_processors(int n, Body body) {
  cpu_set_t saved, narrow;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < n) GTEST_SKIP() << "needs " << n << " processors";
  CPU_ZERO(&narrow);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &narrow), ++taken;
  ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
  body();
  sched_setaffinity(0, sizeof saved, &saved);
}

int processors_in_mask() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}
#endif

TEST(ThreadCounts, DefaultsComeFromTheAffinityMask) {
  with_processors(2, [] {
    EXPECT_EQ(sonaro::affinity_processor_count(), 2);
    EXPECT_EQ(sonaro::default_thread_count(0), 2);
    EXPECT_EQ(sonaro::default_thread_count(12), 2);
    EXPECT_EQ(sonaro::default_thread_count(1), 1);
    EXPECT_EQ(sonaro::default_thread_count(-3), 2);
    EXPECT_EQ(sonaro::set_backend_threads(nullptr, 0), 2);
    EXPECT_EQ(sonaro::set_backend_threads(nullptr, 12), 12);  // an explicit count is not capped
  });
}

TEST(ThreadCounts, TheBackendDefaultIsTheSessionDefaultAtMostEight) {
  const int n = processors_in_mask();
  ASSERT_GT(n, 0);
  const int used = sonaro::set_backend_threads(nullptr, 0);
  EXPECT_EQ(used, sonaro::session_thread_count(0));
  EXPECT_GE(used, 1);
  EXPECT_LE(used, n > 8 ? 8 : n);
  EXPECT_EQ(sonaro::default_thread_count(0), n);  // no cap here
}

TEST(ThreadCounts, ARunTakesTheFreeProcessorsOrOnCrowdedOnesOnePerProcessor) {
  struct Case {
    int threads, processors, busy, expected;
  } cases[] = {
      // Free processors for at least half the threads: as many threads as are free.
      {8, 8, 0, 8}, {8, 8, 1, 7}, {8, 8, 4, 4}, {7, 8, 2, 6}, {8, 4, 0, 4}, {4, 8, -1, 4}, {0, 8, 0, 1},
      // Crowded: every thread up to one per processor, never under half the threads.
      {8, 8, 5, 8}, {8, 8, 8, 8}, {8, 8, 30, 8}, {3, 8, 7, 3}, {1, 8, 8, 1}, {12, 2, 0, 6}, {8, 6, 4, 6},
      {4, 0, 3, 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sonaro::contended_thread_count(c.threads, c.processors, c.busy), c.expected)
        << c.threads << " threads, " << c.processors << " processors, " << c.busy << " busy";
}

TEST(ThreadCounts, CrowdedWorkersExpectTheirEqualPartOfTheProcessors) {
  struct Case {
    int threads, processors, busy, expected;
  } cases[] = {
      {8, 8, 8, 4}, {8, 8, 30, 2}, {8, 8, 12, 3}, {8, 8, 0, 8}, {8, 4, 0, 4}, {4, 8, 4, 4},
      {1, 8, 40, 1}, {8, 8, 200, 1}, {0, 8, 8, 1}, {8, 0, 8, 1}, {6, 8, -3, 6}, {7, 8, 9, 4}, {7, 8, 10, 3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sonaro::fair_processor_share(c.threads, c.processors, c.busy), c.expected)
        << c.threads << " threads, " << c.processors << " processors, " << c.busy << " busy";
}

TEST(ThreadCounts, TheRunCapHoldsForTheRunOnlyAndNestedRunsKeepIt) {
  with_processors(2, [] {
    EXPECT_EQ(sonaro::RunThreadCap::current(), 0);
    {
      // Two processors: whatever else runs, a run of 12 keeps at least half of them.
      const sonaro::RunThreadCap cap(12);
      EXPECT_EQ(sonaro::RunThreadCap::current(), 6);
      EXPECT_EQ(sonaro::set_backend_threads(nullptr, 12), 6);
      EXPECT_EQ(sonaro::session_thread_count(12), 6);
      EXPECT_EQ(sonaro::session_thread_count(0), 2);
      EXPECT_EQ(sonaro::configured_thread_count(12), 12);  // the pool keeps its size
      {
        const sonaro::RunThreadCap inner(1);
        EXPECT_EQ(sonaro::RunThreadCap::current(), 6);
      }
      EXPECT_EQ(sonaro::RunThreadCap::current(), 6);
    }
    EXPECT_EQ(sonaro::RunThreadCap::current(), 0);
    EXPECT_EQ(sonaro::set_backend_threads(nullptr, 12), 12);
  });
}

int g_measures = 0;
int counting_measure(int32_t threads) { return 100 * ++g_measures + threads; }

TEST(ThreadCounts, AStreamSampleMeasuresOnceAPeriodAndAfreshForAnotherCount) {
  // Each step: session threads, the clock (ms), the cap expected (measure number * 100
  // + threads, so a new measure shows).
  struct Step {
    int32_t threads;
    int64_t now_ms;
    int expected;
  } steps[] = {
      {8, 5000, 108},   // the first get measures
      {8, 5020, 108},   // the next feeds reuse it
      {8, 5999, 108},
      {8, 6000, 208},   // a period later: measured again
      {4, 6001, 304},   // another count: measured again
      {4, 5990, 404},   // a clock that went back: measured again
  };
  g_measures = 0;
  sonaro::ThreadCapSample sample;
  for (const Step &st : steps)
    EXPECT_EQ(sample.get(st.threads, st.now_ms, counting_measure), st.expected) << st.threads << " at " << st.now_ms;
  sample.clear();
  EXPECT_EQ(sample.get(4, 5991, counting_measure), 504);  // a new stream measures afresh
  with_processors(2, [] {
    sonaro::ThreadCapSample taken;
    const sonaro::RunThreadCap cap(12, taken);
    EXPECT_EQ(sonaro::RunThreadCap::current(), 6);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_EQ(taken.get(12, std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), counting_measure), 6)
        << "the sample keeps the run's measure";
  });
}

// A /proc of our own: the texts the meter reads, and how often it read them.
struct FakeProc {
  std::string stat, self;
  bool fail = false;
  int reads = 0;
};
FakeProc g_proc;

bool fake_read(const char *path, std::string &text) {
  ++g_proc.reads;
  if (g_proc.fail) return false;
  text = std::string(path) == "/proc/stat" ? g_proc.stat : g_proc.self;
  return true;
}

// A /proc/stat of `n` processors, each with `busy` and `idle` ticks (the busy ones
// split over user, system and steal time, the idle ones over idle and iowait), and a
// /proc/self/stat whose process took `own` ticks.
struct Ticks {
  uint64_t busy, idle;
};
std::string proc_stat(const std::vector<Ticks> &cpus) {
  std::ostringstream out;
  out << "cpu  9999 0 9999 9999 0 0 0 0 0 0\n";
  for (size_t i = 0; i < cpus.size(); ++i) {
    const uint64_t b = cpus[i].busy, idle = cpus[i].idle;
    out << "cpu" << i << " " << b / 2 << " 0 " << (b - b / 2 - b / 4) << " " << idle - idle / 8 << " " << idle / 8
        << " 0 0 " << b / 4 << " 0 0\n";
  }
  out << "intr 12345 0 0\nctxt 999\nprocs_running 7\n";
  return out.str();
}
std::string self_stat(uint64_t own) {
  return "4242 (a (strange) name) R 1 2 3 0 -1 4194304 99 0 0 0 " + std::to_string(own - own / 3) + " " +
         std::to_string(own / 3) + " 0 0 20 0 9 0 218056\n";
}

TEST(ProcessorTicks, SumTheMaskedProcessorsAndTheProcessTime) {
  sonaro::ProcessorTicks t;
  t.cpus = {1, 3};
  ASSERT_TRUE(sonaro::parse_processor_ticks(proc_stat({{10, 90}, {40, 60}, {0, 100}, {100, 0}}), self_stat(77), t));
  EXPECT_EQ(t.busy, 140u);
  EXPECT_EQ(t.total, 200u);
  EXPECT_EQ(t.own, 77u);
  // A processor of the mask without its line, a short line, a process line cut short:
  // no reading.
  struct Bad {
    std::string stat, self;
  } bad[] = {
      {proc_stat({{10, 90}, {40, 60}}), self_stat(1)},
      {"cpu0 1 2 3\ncpu1 1 2 3\ncpu3 1 2 3 4 5 6 7 8\n", self_stat(1)},
      {proc_stat({{10, 90}, {40, 60}, {0, 100}, {100, 0}}), "4242 (name) R 1 2 3"},
      {proc_stat({{10, 90}, {40, 60}, {0, 100}, {100, 0}}), "no parenthesis"},
      {"", self_stat(1)},
  };
  for (const Bad &b : bad) {
    sonaro::ProcessorTicks u;
    u.cpus = {1, 3};
    EXPECT_FALSE(sonaro::parse_processor_ticks(b.stat, b.self, u)) << b.stat << " / " << b.self;
  }
}

TEST(CompetitionMeter, CountsOnlyOtherWorkOnTheMaskedProcessorsOverAWindow) {
  // Eight processors; the process is pinned to 4-7 while 0-3 are fully busy with other
  // work (another run pinned there): that is no competition.
  const std::vector<int> mask = {4, 5, 6, 7};
  g_proc = FakeProc{};
  sonaro::CompetitionMeter meter(fake_read);
  auto set = [](uint64_t t, uint64_t other_on_6, uint64_t own) {
    // Over `t` ticks a processor: our workers on 4 and 5, `other_on_6` of another
    // program on 6, 7 idle; 0-3 always busy.
    std::vector<Ticks> cpus(8);
    for (int i = 0; i < 4; ++i) cpus[i] = {t, 0};
    cpus[4] = {t, 0};
    cpus[5] = {t, 0};
    cpus[6] = {other_on_6, t - other_on_6};
    cpus[7] = {0, t};
    g_proc.stat = proc_stat(cpus);
    g_proc.self = self_stat(own);
  };
  set(1000, 0, 2000);
  EXPECT_EQ(meter.measure(mask, 10000), 0);  // the first reading opens the window
  set(1100, 100, 2200);                     // 100 ticks: 6 busy with the other program
  EXPECT_EQ(meter.measure(mask, 11000), 1);
  const int reads = g_proc.reads;
  set(1105, 105, 2210);
  EXPECT_EQ(meter.measure(mask, 11000 + sonaro::CompetitionMeter::kMinWindowMs - 1), 1)
      << "too short a window: the last figure";
  EXPECT_EQ(g_proc.reads, reads) << "and nothing read";
  // The other program stops: the next window shows it, averaged over the window.
  set(1200, 150, 2400);
  EXPECT_EQ(meter.measure(mask, 12000), 1);  // half of one processor rounds up
  set(1300, 150, 2600);
  EXPECT_EQ(meter.measure(mask, 13000), 0);
  // Our own workers on all four and nothing else: no competition.
  g_proc.stat = proc_stat({{1400, 0}, {1400, 0}, {1400, 0}, {1400, 0}, {1400, 0}, {1400, 0}, {250, 1150}, {100, 1300}});
  g_proc.self = self_stat(3000);
  EXPECT_EQ(meter.measure(mask, 14000), 0);
  // Three other programs on three of the four: three busy (of four processors).
  g_proc.stat = proc_stat({{1500, 0}, {1500, 0}, {1500, 0}, {1500, 0}, {1500, 0}, {1500, 0}, {350, 1150}, {200, 1300}});
  g_proc.self = self_stat(3100);
  EXPECT_EQ(meter.measure(mask, 15000), 3);
}

TEST(CompetitionMeter, AnotherMaskOrAFailedReadStartsAgain) {
  g_proc = FakeProc{};
  sonaro::CompetitionMeter meter(fake_read);
  g_proc.stat = proc_stat({{0, 100}, {0, 100}});
  g_proc.self = self_stat(0);
  EXPECT_EQ(meter.measure({0, 1}, 0), 0);
  g_proc.stat = proc_stat({{100, 100}, {100, 100}});  // both busy with others
  EXPECT_EQ(meter.measure({0, 1}, 1000), 2);
  g_proc.stat = proc_stat({{200, 100}, {200, 100}});
  EXPECT_EQ(meter.measure({1}, 1100), 0) << "another mask: no window yet, the old figure dropped";
  g_proc.stat = proc_stat({{300, 100}, {300, 100}});
  EXPECT_EQ(meter.measure({1}, 2100), 1);
  g_proc.fail = true;
  EXPECT_EQ(meter.measure({1}, 3100), 0);
  g_proc.fail = false;
  g_proc.stat = proc_stat({{400, 100}, {400, 100}});
  EXPECT_EQ(meter.measure({1}, 4100), 0) << "after a failed read the window opens again";
  g_proc.stat = proc_stat({{500, 100}, {500, 100}});
  EXPECT_EQ(meter.measure({1}, 5100), 1);
}

TEST(CompetitionMeter, TheProcessMeterReadsThisMachine) {
#if !defined(__linux__)
  GTEST_SKIP() << "the meter reads /proc, which only Linux has";
#endif
  const int n = static_cast<int>(sonaro::affinity_processors().size());
  ASSERT_EQ(n, sonaro::affinity_processor_count());
  const int busy = sonaro::busy_processors_elsewhere();
  EXPECT_GE(busy, 0);
  EXPECT_LE(busy, n);
}

int64_t g_clock_ms = 0;
int64_t fake_clock() { return g_clock_ms; }

TEST(ThreadCounts, ALongRunMeasuresItsCapAgainOnceAPeriod) {
  g_measures = 0;
  g_clock_ms = 50000;
  {
    const sonaro::RunThreadCap cap(8, counting_measure, fake_clock);
    EXPECT_EQ(sonaro::RunThreadCap::current(), 108);
    g_clock_ms += sonaro::RunThreadCap::kRemeasureMs - 1;
    EXPECT_EQ(sonaro::RunThreadCap::current(), 108);
    g_clock_ms += 1;
    EXPECT_EQ(sonaro::RunThreadCap::current(), 208) << "a period on: measured again";
    {
      const sonaro::RunThreadCap inner(3, counting_measure, fake_clock);
      EXPECT_EQ(sonaro::RunThreadCap::current(), 208) << "a nested run keeps the outer run's cap";
    }
    g_clock_ms += 10;
    EXPECT_EQ(sonaro::RunThreadCap::current(), 208);
    g_clock_ms -= 5000;  // a clock that went back
    EXPECT_EQ(sonaro::RunThreadCap::current(), 308);
  }
  EXPECT_EQ(sonaro::RunThreadCap::current(), 0);
  EXPECT_EQ(g_measures, 3);
}

// "canary@7: sched buffer CPU -> <digits>.<digit><tail>"
bool shaped(const std::string &line, const std::string &tail) {
  const std::string head = "canary@7: sched buffer CPU -> ";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size() + 3) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  const size_t dot = number.find('.');
  return dot != std::string::npos && dot > 0 && dot + 2 == number.size() &&
         number.find_first_not_of("0123456789.") == std::string::npos;
}

TEST(SchedulerAllocation, LogsABackendsBufferOnlyWhenItsSizeChanges) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
  EXPECT_EQ(sonaro::set_backend_threads(sched, 3), 3);
  auto graph_of = [](ggml_context *ctx, int64_t n) {
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(a);
    ggml_tensor *b = ggml_scale(ctx, ggml_sqr(ctx, a), 2.0f);
    ggml_cgraph *g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, b);
    return g;
  };
  ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  LogCapture log;
  const int64_t sizes[] = {300000, 300000, 900000}, extents[] = {300000, 300000, -1};
  for (int i = 0; i < 3; ++i) {
    ggml_context *ctx = ggml_init(ip);
    ASSERT_TRUE(sonaro::sched_alloc_logged(sched, graph_of(ctx, sizes[i]), "canary", 7, extents[i]));
    ggml_backend_sched_reset(sched);
    ggml_free(ctx);
  }
  const auto lines = log.matching("sched buffer");
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  EXPECT_TRUE(shaped(lines[0].text, " MB (extent 300000)")) << lines[0].text;
  EXPECT_EQ(lines[0].level, SONARO_LOG_DEBUG);
  EXPECT_TRUE(shaped(lines[1].text, " MB")) << lines[1].text;
  EXPECT_FALSE(sonaro::sched_alloc_logged(nullptr, nullptr, "canary", 1, -1));
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Pages of [p, p + n) that are not resident.
size_t absent_pages(const void *p, size_t n) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + page - 1) / page * page;
  std::vector<unsigned char> in((end - begin) / page);
  if (mincore(reinterpret_cast<void *>(begin), end - begin, in.data()) != 0) return in.size();
  size_t absent = 0;
  for (unsigned char c : in) absent += (c & 1) == 0;
  return absent;
}
#endif

// A new compute buffer is resident before anything is computed in it; a scheduler
// whose record is forgotten counts its next buffer as new (it logs again).
TEST(SchedulerAllocation, NewHostBuffersAreResidentBeforeTheGraphRuns) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  {
    void *probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool supported = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    munmap(probe, 4096);
    if (!supported) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  }
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
  ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1 << 21);  // 8 MiB
    ggml_set_input(a);
    ggml_tensor *b = ggml_sqr(ctx, a);
    ggml_cgraph *g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, b);
    ASSERT_TRUE(sonaro::sched_alloc_logged(sched, g, "canary", 7, -1));
    ASSERT_NE(b->buffer, nullptr);
    EXPECT_EQ(absent_pages(ggml_backend_buffer_get_base(b->buffer), ggml_backend_buffer_get_size(b->buffer)), 0u)
        << "round " << round;
    ggml_backend_sched_reset(sched);
    ggml_free(ctx);
    sonaro::forget_sched_buffers(sched);
  }
  EXPECT_EQ(log.matching("sched buffer").size(), 2u) << log.dump();
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
#else
  GTEST_SKIP() << "no way here to ask for resident pages";
#endif
}

}  // namespace
