/* A stand-in backend module for the directory-scan tests: when it is loaded it
 * appends its own file name to the file named by PARLIVO_FAKE_BACKEND_MARKER. It has a
 * score but no ggml_backend_init, so ggml never registers it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void parlivo_fake_backend_loaded(void) {
  const char *marker = getenv("PARLIVO_FAKE_BACKEND_MARKER");
  Dl_info info;
  if (marker == NULL || dladdr((void *)&parlivo_fake_backend_loaded, &info) == 0) return;
  FILE *f = fopen(marker, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", info.dli_fname ? info.dli_fname : "?");
  fclose(f);
}

__attribute__((visibility("default"))) int ggml_backend_score(void) { return 1; }
