// Statistics counters of a module and their printed form.
#ifndef STATS_USER_H
#define STATS_USER_H

#include "basicTypes.h"

// A block of statistics counters. A module's own block holds the module's
// counters; blocks of instances (objects that keep counters of their own)
// are chained from it through `next`, each named after its object.
struct StatsUserBlock {
  const char *name;  // the module's name, or the instance's
  uint32 size;       // counters in `counters`
  const int32 *counters;
  StatsUserBlock *next;  // the next instance block
};

typedef void (*StatsUserLogFunc)(const char *fmt, ...);

// Prints the statistics of the module block `block` through `logFunc`:
// nothing when it has no counters; else each non-zero counter i as
// "STAT %u %-26s %10d\n" (epoch, counterNames[i], value), then each non-zero
// counter of each instance block chained from it as
// "STATINST %u %s:%-20s %-15s %10d\n" (epoch, the module's name, the
// instance's name, the counter's name, value). `counterNames` names the
// counters in order and ends with the module's end marker.
void StatsUser_Log(const StatsUserBlock *block, const char *const *counterNames, uint32 epoch,
                   StatsUserLogFunc logFunc);

#endif
