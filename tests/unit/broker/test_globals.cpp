/* The broker's globals live in main.cpp, which the core library leaves out; the unit tests provide
 * weak ones so they link whether or not the core defines them. */
#include "broker_internal.h"

__attribute__((weak)) struct broker_state db;
