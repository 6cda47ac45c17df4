#pragma once

namespace parlivo {

// The program's own version, as built.
const char *program_version();

}  // namespace parlivo
