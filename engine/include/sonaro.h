/* sonaro: the speech engine's C interface. */
#ifndef SONARO_H
#define SONARO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SONARO_BUILDING)
#define SONARO_API __attribute__((visibility("default")))
#else
#define SONARO_API
#endif

/* The engine's version text. */
SONARO_API const char *sonaro_version(void);

#ifdef __cplusplus
}
#endif

#endif
