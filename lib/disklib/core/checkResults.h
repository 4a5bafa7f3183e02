// The results of a consistency check over the parts of an object: the
// links of a chain, the extents of a link. One way to build them, hand
// them back for a repair and free them serves both.
#ifndef DISKLIB_CHECK_RESULTS_H
#define DISKLIB_CHECK_RESULTS_H

#include <memory>
#include <vector>

#include "diskLibInt.h"
#include "diskLibResult.h"

struct DiskLibCheckResults {
  struct Part {
    void *results;                // the part's own, or NULL when it found nothing
    void (*freeResults)(void *);  // the part's CheckResultsFree slot, as its table holds it
  };
  std::vector<Part> parts;  // one a part, in the order of the list
  // Of a link: a rewrite of its descriptor was cut short, and the repair
  // completes it.
  Bool finishDescriptor = FALSE;
  DiskLibCheckResults() = default;
  DiskLibCheckResults(const DiskLibCheckResults &) = delete;
  DiskLibCheckResults &operator=(const DiskLibCheckResults &) = delete;
  ~DiskLibCheckResults() {
    for (const Part &p : parts) {
      if (p.results != NULL) {
        DiskLibCheckedSlot(p.freeResults, __FILE__, __LINE__)(p.results);
      }
    }
  }
};

// The CheckResultsFree slot of the chain and the link: frees the results
// of every part. NULL is ignored.
void DiskLibCheckResultsFree(void *priv);

// Checks the parts of the list from `first` (nodes with `next` and `hdr`,
// the part's object) in order through their tables of type Table. A
// failing part fails the check and nothing is kept. On success *priv holds
// the results when a part found something (free with
// DiskLibCheckResultsFree) and is left alone otherwise.
template <typename Table, typename Node>
[[nodiscard]] DiskLibError DiskLibCheckParts(Node *first, DiskLibConsistencyError *consistency,
                                             void **priv) {
  auto all = std::make_unique<DiskLibCheckResults>();
  Bool any = FALSE;
  for (Node *n = first; n != NULL; n = n->next) {
    const Table *table = static_cast<const Table *>(n->hdr->iface);
    all->parts.push_back({NULL, table->CheckResultsFree});
    DiskLibError err =
        DISKLIB_TABLE_SLOT(table, Check)(n->hdr, consistency, &all->parts.back().results);
    if (!DiskLib_IsSuccess(err)) {
      return err;
    }
    any = any || all->parts.back().results != NULL;
  }
  if (any) {
    *priv = all.release();
  }
  return Success();
}

// Hands each part the results it found (parts that found nothing are
// skipped); the first failing repair ends it.
template <typename Table, typename Node>
[[nodiscard]] DiskLibError DiskLibRepairParts(Node *first, void *priv) {
  const auto *all = static_cast<const DiskLibCheckResults *>(priv);
  size_t i = 0;
  for (Node *n = first; n != NULL && i < all->parts.size(); n = n->next, i++) {
    if (all->parts[i].results != NULL) {
      DiskLibError err = DISKLIB_SLOT(Table, n->hdr, Repair)(n->hdr, all->parts[i].results);
      if (!DiskLib_IsSuccess(err)) {
        return err;
      }
    }
  }
  return Success();
}

#endif
