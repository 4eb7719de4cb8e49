/* The broker API that plugins call (exported by the broker executable). Plain C. */
#ifndef CORVELANE_BROKER_H
#define CORVELANE_BROKER_H

#include "corvelane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* @@BROKER-API@@ */

#ifdef __cplusplus
}
#endif

#endif
