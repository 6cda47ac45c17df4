#ifndef PARLIVO_TEST_C_API_HELPER_H
#define PARLIVO_TEST_C_API_HELPER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when every check of the C program passes; otherwise 0 with the failed check. */
int c_api_check(char *failure, size_t failure_size);

#ifdef __cplusplus
}
#endif

#endif
