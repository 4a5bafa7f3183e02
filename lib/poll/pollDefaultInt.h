// The default poll implementation's records, for its own code and tests.
#ifndef POLL_DEFAULT_INT_H
#define POLL_DEFAULT_INT_H

#include <sys/poll.h>  // the host's; "poll.h" is this module's own

#include <vector>

#include "hostinfo.h"
#include "poll.h"

// One registration.
struct PollEntry {
  PollEntry *next;  // in its queue, or in the free list
  // 1 for the registration, +1 while collected or being fired; at 0 the
  // entry goes back to the free list.
  int32 count;
  PollClassSet classSet;
  uint32 flags;
  Bool onQueue;  // still registered
  PollerFunction f;
  void *clientData;
  int64 time;  // real time (us) a real-time entry is due; 0 for others
  int32 info;  // device: the descriptor; real-time: the period (us) when periodic, else 0
};

// The descriptors each class watches: one slot serves one descriptor, with
// at most one read and one write entry.
constexpr int kPollMaxEventsPerClass = 63;

struct ClassEventInfo {
  PollEntry *readPollEntry;
  PollEntry *writePollEntry;
  int fd;
  short events;  // POLLIN and POLLOUT
};

struct ClassEvents {
  int numEvents;
  ClassEventInfo info[kPollMaxEventsPerClass];
};

// The implementation's state, allocated at Init.
struct Poll {
  PollEntry *queue[POLL_NUM_QUEUES];  // the real-time one sorted by time
  PollEntry *free;                    // entries for reuse
  ClassEvents classEvents[POLL_FIXED_CLASSES];
  // Main-loop entries of one pass, kept to reuse their storage.
  std::vector<PollEntry *> mainLoopBatch;
};

// Periodic real-time entries fire up to this long before they are due.
constexpr int64 kPollRealTimeSlackUs = 2000;

// The host's poll(2) and real-time clock (Hostinfo_ReadRealTime); tests
// replace them to watch the calls and to set the time.
extern int (*pollDefaultHostPoll)(struct pollfd *fds, nfds_t nfds, int timeoutMs);
extern VmTimeType (*pollDefaultReadRealTime)(void);

// The installed state, or NULL.
Poll *PollDefaultState(void);

#endif
