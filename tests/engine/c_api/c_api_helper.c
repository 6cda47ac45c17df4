/* Compiled as C99: the public header must be usable from C and its layouts must
 * agree with the C++ side. */
#include <stddef.h>
#include <string.h>

#include "sonaro.h"

#include "c_api_helper.h"

/* Exercises the public API from C: version and status texts, struct sizes and offsets, defaults,
   extension checks and the log callback. One function runs the checks in order and stops at the
   first that fails, leaving its text in the caller's buffer. Sizes measured by the C compiler are
   held against those the library reports, so a layout difference between the two sides shows up. */
static int g_lines;

static void count_line(int level, const char *text, void *user_data) {
  (void)level;
  (void)text;
  *(int *)user_data += 1;
}

int c_api_check(char *failure, size_t failure_size) {
/* Needs failure_size of at least 1, since the size minus one is used as length and index. strncpy
   does not terminate a text that fills the buffer, hence the explicit zero. */
#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      strncpy(failure, #cond, failure_size - 1);                \
      failure[failure_size - 1] = '\0';                         \
      return 0;                                                 \
    }                                                           \
  } while (0)
  sonaro_run_params run;
  sonaro_segment seg;
  sonaro_whisper_run_ext whisper;

  CHECK(strcmp(sonaro_version(), "0.4.1") == 0);
  CHECK(strcmp(sonaro_status_string(SONARO_ERR_STRUCT_SIZE),
               "caller-owned struct missing or has bad struct_size") == 0);
  CHECK(strcmp(sonaro_status_string(22), "unknown status") == 0);
  CHECK(sonaro_abi_struct_size(SONARO_ABI_RUN_PARAMS) == sizeof(sonaro_run_params));
  CHECK(sonaro_abi_struct_size(SONARO_ABI_SEGMENT) == sizeof(sonaro_segment));
  CHECK(sonaro_abi_struct_size(SONARO_ABI_KIND_COUNT) == 0);

  sonaro_run_params_default(&run);
  /* The literal sizes and offsets catch a layout change that both sides would share, which the
     sizeof comparisons above cannot see. */
  CHECK(run.struct_size == 104 && run.timestamps == SONARO_TIMESTAMPS_AUTO);
  CHECK(run.speculative_tokens == -1 && run.language == NULL);
  CHECK(offsetof(sonaro_run_params, transcript_prefix) == 96);
  sonaro_segment_default(&seg);
  CHECK(seg.struct_size == 56 && offsetof(sonaro_segment, speaker_id) == 48);
  sonaro_whisper_run_ext_default(&whisper);
  CHECK(whisper.header.tag == SONARO_EXT_TAG('W', 'H', 'R', 'N'));
  CHECK(sonaro_ext_check(&whisper, SONARO_EXT_TAG_WHISPER_RUN, 80) == SONARO_OK);
  CHECK(sonaro_ext_check(&whisper, SONARO_EXT_TAG_SORTFORMER, 24) == SONARO_ERR_INVALID_ARGUMENT);
  sonaro_run_params_default(NULL);
  CHECK(!sonaro_model_accepts_ext(NULL, SONARO_EXT_RUN, SONARO_EXT_TAG_WHISPER_RUN));

  g_lines = 0;
  sonaro_log_set(count_line, &g_lines);
  /* Takes the callback off again, so later logging in this process does not reach count_line. */
  sonaro_log_set(NULL, NULL);
  return 1;
#undef CHECK
}
