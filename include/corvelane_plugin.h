/* Plugin entry points, event identifiers and event records. Plain C; included by plugins. */
#ifndef CORVELANE_PLUGIN_H
#define CORVELANE_PLUGIN_H

#include "corvelane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* @@PLUGIN-API@@ */

#ifdef __cplusplus
}
#endif

#endif
