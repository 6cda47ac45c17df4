/*
 * Reports the library version as a static string, never freed.
 */
#include "sonaro.h"

extern "C" const char *sonaro_version(void) { return "0.4.1"; }
