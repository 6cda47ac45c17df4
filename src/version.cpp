/*
 * Hands out the version string set at build time, which update checks compare with the manifest's.
 */
#include "version.h"

#include "build_config.h"

namespace parlivo {

const char *program_version() { return PARLIVO_VERSION; }

}  // namespace parlivo
