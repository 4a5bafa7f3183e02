// The printed form of statistics counters.

#include "statsUser.h"

void StatsUser_Log(const StatsUserBlock *block, const char *const *counterNames, uint32 epoch,
                   StatsUserLogFunc logFunc) {
  // An empty block ends the call here, so its instances are not printed either.
  if (block == NULL || block->size == 0) {
    return;
  }
  for (uint32 i = 0; i < block->size; i++) {
    if (block->counters[i] != 0) {
      logFunc("STAT %u %-26s %10d\n", epoch, counterNames[i], block->counters[i]);
    }
  }
  for (const StatsUserBlock *inst = block->next; inst != NULL; inst = inst->next) {
    // Instances have no names of their own for counters and borrow the block's, so the index stays
    // below both sizes; an instance's surplus counters are skipped.
    for (uint32 i = 0; i < inst->size && i < block->size; i++) {
      if (inst->counters[i] != 0) {
        logFunc("STATINST %u %s:%-20s %-15s %10d\n", epoch, block->name, inst->name,
                counterNames[i], inst->counters[i]);
      }
    }
  }
}
