// Some desktop libraries (GTK, D-Bus, the OpenGL driver) keep allocations for the
// life of the process and never free them. Under the leak checker, calls into them
// that make such allocations run inside a LibraryAllocations scope, which tells the
// checker to ignore what the current thread allocates meanwhile.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARLIVO_LEAK_CHECKER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PARLIVO_LEAK_CHECKER 1
#endif

#ifdef PARLIVO_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace parlivo::ui {

// The libraries whose process-long allocations the leak checker passes over when
// they are made on threads of their own (Pango loads fonts on one).
const char *library_leak_suppressions();

class LibraryAllocations {
 public:
#ifdef PARLIVO_LEAK_CHECKER
  LibraryAllocations() { __lsan_disable(); }
  ~LibraryAllocations() { __lsan_enable(); }
#else
  LibraryAllocations() {}
  ~LibraryAllocations() {}
#endif
  LibraryAllocations(const LibraryAllocations &) = delete;
  LibraryAllocations &operator=(const LibraryAllocations &) = delete;
};

}  // namespace parlivo::ui
