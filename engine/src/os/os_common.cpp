// The parts of the operating-system layer (os.h) that are the same everywhere.
#include "os/os.h"

namespace sonaro::os {

bool page_range(const void *data, size_t bytes, bool outward, uintptr_t *begin, uintptr_t *end) {
  const uintptr_t page = page_size();
  if (data == nullptr || bytes == 0 || (page & (page - 1)) != 0) return false;
  const uintptr_t from = reinterpret_cast<uintptr_t>(data), to = from + bytes;
  *begin = outward ? from / page * page : (from + page - 1) / page * page;
  *end = outward ? (to + page - 1) / page * page : to / page * page;
  return *end > *begin;
}

}  // namespace sonaro::os
