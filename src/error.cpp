/*
 * Joins an error's messages into one line, with separators only between them, and makes errors
 * from errno values.
 */
#include "error.h"

#include <cstring>

namespace parlivo {

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

Error os_error(int errnum) {
  return Error(std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace parlivo
