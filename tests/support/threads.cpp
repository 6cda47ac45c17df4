/*
 * Lists the threads of this process and judges whether a chosen set of them sleeps, with one
 * implementation for Windows and one that reads /proc. Thread ids travel as decimal strings, so a
 * listing can be handed straight to SleepWatch. On Windows the verdict builds up over repeated
 * calls; elsewhere one call reads the current states.
 */
#include "support/threads.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the thread list's header needs its types.
#include <tlhelp32.h>
#else
#include <dirent.h>

#include <fstream>
#endif

namespace parlivo::test {

#if defined(_WIN32)

std::set<std::string> process_threads() {
  std::set<std::string> ids;
  // The snapshot covers the whole system, hence the owner check below.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 e{};
  // Thread32First fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) ids.insert(std::to_string(e.th32ThreadID));
  CloseHandle(snap);
  return ids;
}

namespace {

// The thread's processor time (kernel and user) in 100 ns units; false when it cannot
// be read.
bool thread_time(const std::string &id, unsigned long long *out) {
  HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(std::stoul(id)));
  if (h == nullptr) return false;
  FILETIME created, exited, kernel, user;
  const bool ok = GetThreadTimes(h, &created, &exited, &kernel, &user) != 0;
  CloseHandle(h);
  if (ok) {
    auto value = [](const FILETIME &t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    *out = value(kernel) + value(user);
  }
  return ok;
}

}  // namespace

// The first call only records times, since last_time_ is empty. Three further looks without growth
// are needed, so the fourth call is the earliest that can hold; growth in one thread sets the
// count back to 0.
bool SleepWatch::all_asleep() {
  bool quiet = !last_time_.empty();
  for (const std::string &t : threads_) {
    unsigned long long now = 0;
    if (!thread_time(t, &now)) return false;
    auto it = last_time_.find(t);
    if (it == last_time_.end() || it->second != now) quiet = false;
    last_time_[t] = now;
  }
  quiet_looks_ = quiet ? quiet_looks_ + 1 : 0;
  return quiet_looks_ >= 3;
}

#else

std::set<std::string> process_threads() {
  std::set<std::string> ids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

namespace {

// The scheduling state letter of a thread of this process ('R' running, 'S' asleep).
char thread_state(const std::string &tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(in, line);
  // The thread's name may itself hold spaces or ')', so the last ')' is sought: in "1234 (a b) S
  // 1" it is at 9 and the state at 11.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

}  // namespace

bool SleepWatch::all_asleep() {
  bool asleep = true;
  for (const std::string &t : threads_) asleep = asleep && thread_state(t) == 'S';
  return asleep;
}

#endif

}  // namespace parlivo::test
