#pragma once

// Every call the engine makes to the operating system, behind one small interface:
// os_linux.cpp holds the Linux implementation, os_windows.cpp the Windows one. Paths
// are UTF-8 on both (Windows converts them to UTF-16 before each call).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace sonaro::os {

// ---- Environment -------------------------------------------------------------------

// The variable's value as UTF-8, or null when it is unset. The text stays valid for
// the life of the process on Windows and until the variable changes on Linux, as
// getenv's does.
const char *getenv_utf8(const char *name);

// ---- Files -------------------------------------------------------------------------

// std::fopen with a UTF-8 path.
FILE *fopen_utf8(const char *path, const char *mode);
// Moves a stdio stream to a 64-bit offset from the start; false on failure.
bool seek(FILE *f, uint64_t offset);
// A path object for a UTF-8 path, and the UTF-8 text of a path.
std::filesystem::path path_from_utf8(const std::string &utf8);
std::string path_to_utf8(const std::filesystem::path &path);

// A file opened for reading at offsets from several threads at once.
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile() { close(); }
  ReadFile(const ReadFile &) = delete;
  ReadFile &operator=(const ReadFile &) = delete;
  // Opens `path` (UTF-8) for reading; false when it cannot be opened.
  bool open(const char *path);
  bool is_open() const { return handle_ != kNone; }
  // Reads exactly `size` bytes at `offset` into `out`: false on an error or the end of
  // the file. Safe to call from several threads at once.
  bool read_at(uint64_t offset, void *out, size_t size) const;
  void close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

// Whether the byte may stand in a file name made by the engine, beside the separators
// and control bytes the engine refuses everywhere: on Windows none of < > : " | ? *
// (':' would name a stream inside another file); on Linux any.
bool file_name_byte_allowed(unsigned char c);

// Whether a file name made by the engine from `stem` plus an extension names a file:
// on Windows not when the stem, up to its first dot and without trailing spaces, is a
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case), which would open the
// device instead; on Linux always.
bool file_stem_allowed(const std::string &stem);

// Creates (or truncates) a file for writing, readable by the owner only, refusing a
// symbolic link (or other reparse point) in the place of the file, and writes all the
// bytes. `opened` tells whether the file could be created.
bool write_private_file(const std::string &path, const void *data, size_t bytes, bool &opened);

// ---- Memory ------------------------------------------------------------------------

// Bytes of one page of virtual memory.
size_t page_size();
// The whole pages inside [data, data + bytes) (outward false) or the pages that cover
// it (outward true), as [*begin, *end); false when that is no page at all.
bool page_range(const void *data, size_t bytes, bool outward, uintptr_t *begin, uintptr_t *end);

// Maps the whole file `path` (UTF-8) read-only, asks the system to read all of it in
// ahead of use, and gives its base and size. A failure closes what was opened, sets
// `error` (when not null) to a text naming the failed call and the system's error
// number, or to "empty file", and gives false.
bool map_read_only(const char *path, void **base, size_t *size, std::string *error);
void unmap(void *base, size_t size);

// Page-granular requests on [data, data + bytes); each rounds the range to whole pages
// (inward for releases, outward for populating) and does nothing where the system has
// no such request.
//
// Drops the pages of a read-only file mapping from the process's memory: they are read
// from the file again at the next touch.
void release_mapped_pages(const void *data, size_t bytes);
// Gives private zero-initialised memory's pages back to the system so that they read as
// zeros again. True when the whole range now reads as zeros; false when the system
// offers no such request (the caller clears the memory itself).
bool discard_private_pages(void *data, size_t bytes);
// Reads a file mapping's pages in at once, before they are touched.
void populate_mapped_pages(const void *data, size_t bytes);
// Makes private memory's pages resident at once, before they are written.
void populate_private_pages(void *data, size_t bytes);
// Asks for memory not touched yet to be backed by huge (2 MiB) pages, where the system
// gives them on request (Linux's transparent huge pages; Windows gives large pages only
// to allocations made for them, with a privilege, so nothing there).
void prefer_huge_pages(void *data, size_t bytes);

// ---- Processors --------------------------------------------------------------------

// Processors in the process affinity mask; 0 when the mask cannot be read.
int affinity_processors();
// Physical cores that the processors of the affinity mask belong to; 0 when the
// topology cannot be read.
int affinity_cores();
#if defined(_WIN32)
// Processors' worth of work that other programs keep busy: the processors' time the
// system spent outside its idle loop and outside this process since the previous
// measure, over the time between the two (the first measure in a process has nothing
// to compare with and gives 0; one taken less than 10 ms after the previous gives the
// previous result). 0 when it cannot be read. (On Linux the engine reads each
// processor's time of its affinity mask from /proc itself: config/switches.)
int busy_processors_elsewhere();
#endif

// ---- Waiting on a word -------------------------------------------------------------

#if defined(_WIN32)
// Sleeps while the word holds `old` (the compare and the sleep are one step, so a wake
// after the word changed is never lost; it may also return without a wake), and wakes
// every thread, or one thread, asleep on that word alone. Linux code waits with
// std::atomic's wait and notify, a futex there; mingw-w64's libstdc++ has no wait on an
// address and stands in with one condition variable for many words, notified without
// its mutex, which can lose a wake or give a notify_one to a thread asleep on another
// word.
void sleep_on_word(const std::atomic<uint32_t> &word, uint32_t old);
void wake_word_all(std::atomic<uint32_t> &word);
void wake_word_one(std::atomic<uint32_t> &word);
#endif

// ---- Modules -----------------------------------------------------------------------

// The prefix and extension of ggml's backend module files ("libggml-" and ".so" on
// Linux, "ggml-" and ".dll" on Windows).
extern const char *const kModulePrefix;
extern const char *const kModuleExtension;
// Loads a module for a look at its symbols; null when it cannot be loaded.
void *open_module(const std::filesystem::path &path);
void *module_symbol(void *module, const char *name);
void close_module(void *module);

}  // namespace sonaro::os
