// Output hook for the common library's warnings, so each deliverable can route them into its log.
#ifndef CORV_FILE_COMMON_H
#define CORV_FILE_COMMON_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* When set, receives every message of the common library (format and arguments); when unset the
 * messages go to standard error. */
extern void (*libcommon_vprintf)(const char *fmt, va_list va);

/* Hands one message to libcommon_vprintf, or writes it to standard error. */
void libcommon_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
