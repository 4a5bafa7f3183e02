// The default poll implementation: four queues of entries (real-time sorted
// by due time, device, main loop, and an unused virtual-time one), per-class
// tables of watched descriptors, and a loop over poll(2).
//
// Entries come from and return to a free list, so registering and firing
// allocate nothing once the list has grown. A callback may register or
// remove entries, itself included: an entry being fired holds a reference,
// and an entry removed meanwhile is skipped because its onQueue is clear.
// Poll_Exit must not be called from a callback.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "log.h"
#include "panic.h"
#include "pollDefaultInt.h"
#include "util.h"

int (*pollDefaultHostPoll)(struct pollfd *fds, nfds_t nfds, int timeoutMs) = poll;
VmTimeType (*pollDefaultReadRealTime)(void) = Hostinfo_ReadRealTime;

namespace {

Poll *state = NULL;

Bool InClass(PollClassSet classSet, int cl) {
  return (classSet & (1u << cl)) != 0;
}

void Release(PollEntry *e) {
  if (--e->count == 0) {
    e->next = state->free;
    state->free = e;
  }
}

ClassEventInfo *FindSlot(ClassEvents *ce, int fd) {
  for (int i = 0; i < ce->numEvents; i++) {
    if (ce->info[i].fd == fd) {
      return &ce->info[i];
    }
  }
  return NULL;
}

// Calls fn(class, its table) for each fixed class of `classSet`.
template <typename Fn>
void ForEachClass(PollClassSet classSet, Fn fn) {
  for (int cl = 0; cl < POLL_FIXED_CLASSES; cl++) {
    if (InClass(classSet, cl)) {
      fn(cl, &state->classEvents[cl]);
    }
  }
}

// Takes `e` off the class tables of its set.
void RemoveFromClasses(PollEntry *e) {
  ForEachClass(e->classSet, [e](int, ClassEvents *ce) {
    ClassEventInfo *slot = FindSlot(ce, e->info);
    if (slot == NULL) {
      return;
    }
    if (slot->readPollEntry == e) {
      slot->readPollEntry = NULL;
      slot->events &= ~POLLIN;
    }
    if (slot->writePollEntry == e) {
      slot->writePollEntry = NULL;
      slot->events &= ~POLLOUT;
    }
    if (slot->events == 0) {
      *slot = ce->info[--ce->numEvents];
    }
  });
}

void Unlink(PollEntry **head, PollEntry *e) {
  for (PollEntry **link = head; *link != NULL; link = &(*link)->next) {
    if (*link == e) {
      *link = e->next;
      e->next = NULL;
      return;
    }
  }
}

void PollEntryDequeue(PollEventType type, PollEntry *e) {
  Unlink(&state->queue[type], e);
  e->onQueue = FALSE;
  if (type == POLL_DEVICE) {
    RemoveFromClasses(e);
  }
  Release(e);
}

// Inserts before the first entry that is not due earlier: entries due at
// the same time fire newest first.
void InsertRealTime(PollEntry *e) {
  PollEntry **link = &state->queue[POLL_REALTIME];
  while (*link != NULL && (*link)->time < e->time) {
    link = &(*link)->next;
  }
  e->next = *link;
  *link = e;
}

// Fires an entry the caller holds a reference on, then drops that
// reference. A one-shot entry is dequeued before its function runs.
void FireHeld(PollEventType type, PollEntry *e) {
  if (e->onQueue) {
    if (!(e->flags & POLL_ENTRY_PERIODIC)) {
      PollEntryDequeue(type, e);
    }
    e->f(e->clientData);
  }
  Release(e);
}

PollEntry *NewEntry(void) {
  PollEntry *e = state->free;
  if (e != NULL) {
    state->free = e->next;
    *e = PollEntry{};
  } else {
    e = static_cast<PollEntry *>(Util_SafeCalloc(1, sizeof(PollEntry)));
  }
  return e;
}

void FreeList(PollEntry *e) {
  while (e != NULL) {
    PollEntry *next = e->next;
    free(e);
    e = next;
  }
}

void Reset(void) {
  for (PollEntry *&head : state->queue) {
    FreeList(head);
    head = NULL;
  }
  FreeList(state->free);
  state->free = NULL;
  for (ClassEvents &ce : state->classEvents) {
    ce.numEvents = 0;
  }
}

void PollDefaultInit(void) {
  state = new Poll{};
  Reset();
}

void PollDefaultExit(void) {
  Reset();
  delete state;
  state = NULL;
}

// Room for the descriptor in every class of the set.
Bool HaveSlots(PollClassSet classSet, int fd) {
  Bool room = TRUE;
  ForEachClass(classSet, [&room, fd](int cl, ClassEvents *ce) {
    if (room && FindSlot(ce, fd) == NULL && ce->numEvents == kPollMaxEventsPerClass) {
      Warning("POLL: reached limit of %d events in class %d\n", kPollMaxEventsPerClass, cl);
      room = FALSE;
    }
  });
  return room;
}

void AddToClasses(PollEntry *e) {
  ForEachClass(e->classSet, [e](int, ClassEvents *ce) {
    ClassEventInfo *slot = FindSlot(ce, e->info);
    if (slot == NULL) {
      slot = &ce->info[ce->numEvents++];
      *slot = ClassEventInfo{NULL, NULL, e->info, 0};
    }
    if (e->flags & POLL_ENTRY_WRITE) {
      slot->events |= POLLOUT;
      slot->writePollEntry = e;
    }
    if (e->flags & POLL_ENTRY_READ) {
      slot->events |= POLLIN;
      slot->readPollEntry = e;
    }
  });
}

TarnexStatus PollDefaultCallback(PollClassSet classSet, uint32 flags, PollerFunction f,
                                 void *clientData, PollEventType type, int32 info,
                                 DeviceLock *lock) {
  (void)lock;
  VERIFY(state != NULL);
  switch (type) {
    case POLL_VIRTUALREALTIME:
    case POLL_VTIME:
      NOT_IMPLEMENTED();
    case POLL_REALTIME:
      if (classSet != POLL_CS_MAIN) {
        NOT_IMPLEMENTED();
      }
      break;
    case POLL_DEVICE:
    case POLL_MAIN_LOOP:
      break;
    default:
      NOT_REACHED();
  }
  if (type == POLL_DEVICE) {
    if (!(flags & (POLL_ENTRY_READ | POLL_ENTRY_WRITE))) {
      flags |= POLL_ENTRY_READ;
    }
    // Checked for every class first, so that a refusal changes nothing.
    if (!HaveSlots(classSet, info)) {
      return TARNEX_STATUS_INSUFFICIENT_RESOURCES;
    }
  }

  PollEntry *e = NewEntry();
  e->count = 1;
  e->classSet = classSet;
  e->flags = flags;
  e->f = f;
  e->clientData = clientData;
  switch (type) {
    case POLL_DEVICE:
      e->info = info;
      AddToClasses(e);
      e->next = state->queue[POLL_DEVICE];
      state->queue[POLL_DEVICE] = e;
      break;
    case POLL_REALTIME:
      VERIFY(info >= 0);
      e->info = (flags & POLL_ENTRY_PERIODIC) ? info : 0;
      e->time = pollDefaultReadRealTime() + info;
      VERIFY(e->time > 0);
      InsertRealTime(e);
      break;
    default:
      e->next = state->queue[POLL_MAIN_LOOP];
      state->queue[POLL_MAIN_LOOP] = e;
      break;
  }
  e->onQueue = TRUE;
  return TARNEX_STATUS_SUCCESS;
}

Bool PollDefaultCallbackRemove(PollClassSet classSet, uint32 flags, PollerFunction f,
                               void *clientData, PollEventType type) {
  VERIFY(state != NULL);
  VERIFY(type >= 0 && type < POLL_NUM_QUEUES);
  if (type == POLL_DEVICE && !(flags & (POLL_ENTRY_READ | POLL_ENTRY_WRITE))) {
    flags |= POLL_ENTRY_READ;
  }
  for (PollEntry *e = state->queue[type]; e != NULL; e = e->next) {
    if (e->f == f && e->clientData == clientData && e->classSet == classSet && e->flags == flags) {
      PollEntryDequeue(type, e);
      return TRUE;
    }
  }
  return FALSE;
}

void FireMainLoop(int cl) {
  std::vector<PollEntry *> batch;
  // A callback that runs a loop of its own finds the kept storage empty.
  batch.swap(state->mainLoopBatch);
  for (PollEntry *e = state->queue[POLL_MAIN_LOOP]; e != NULL; e = e->next) {
    if (InClass(e->classSet, cl)) {
      e->count++;
      batch.push_back(e);
    }
  }
  for (PollEntry *e : batch) {
    FireHeld(POLL_MAIN_LOOP, e);
  }
  batch.clear();
  state->mainLoopBatch.swap(batch);
}

// Periodic entries may fire up to kPollRealTimeSlackUs early. A periodic
// entry is re-armed at least that far ahead, so that one pass fires it
// once however short its period.
void FireRealTime(int cl) {
  VmTimeType now = pollDefaultReadRealTime();
  for (;;) {
    PollEntry **link = &state->queue[POLL_REALTIME];
    PollEntry *e = NULL;
    for (; *link != NULL; link = &(*link)->next) {
      PollEntry *c = *link;
      if (c->time > now + kPollRealTimeSlackUs) {
        break;
      }
      if (InClass(c->classSet, cl) && (c->time <= now || (c->flags & POLL_ENTRY_PERIODIC))) {
        e = c;
        break;
      }
    }
    if (e == NULL) {
      return;
    }
    *link = e->next;
    if (e->flags & POLL_ENTRY_PERIODIC) {
      e->time = now + std::max<int64>(e->info, kPollRealTimeSlackUs + 1);
      InsertRealTime(e);
      e->count++;
    } else {
      e->onQueue = FALSE;
    }
    e->f(e->clientData);
    Release(e);
  }
}

// Microseconds the pass may wait: until the first timer of the class, at
// most `timeout` (negative: no limit, -1 when there is no timer either).
int64 WaitUs(int cl, int32 timeout) {
  if (timeout == 0) {
    return 0;
  }
  for (PollEntry *e = state->queue[POLL_REALTIME]; e != NULL; e = e->next) {
    if (InClass(e->classSet, cl)) {
      int64 due = std::max<int64>(0, e->time - pollDefaultReadRealTime());
      return timeout < 0 ? due : std::min<int64>(due, timeout);
    }
  }
  return timeout < 0 ? -1 : timeout;
}

// A watched descriptor was closed while registered: a programming error.
[[noreturn]] void ReportBadDescriptors(int cl) {
  const ClassEvents &ce = state->classEvents[cl];
  for (int i = 0; i < ce.numEvents; i++) {
    Log("POLL fds %d: %c%c\n", ce.info[i].fd, (ce.info[i].events & POLLIN) ? 'r' : '-',
        (ce.info[i].events & POLLOUT) ? 'w' : '-');
  }
  Log("POLL class %d cs %#x\n", cl, 1u << cl);
  for (PollEntry *e = state->queue[POLL_DEVICE]; e != NULL; e = e->next) {
    Log("POLL func %p(%p) cs %#x flags %#x count %d onQueue %d fd %d %s\n", (void *)e->f,
        e->clientData, e->classSet, e->flags, e->count, e->onQueue, e->info,
        fcntl(e->info, F_GETFD) != -1 ? "good" : "bad");
  }
  NOT_REACHED();
}

void PollDevices(int cl, int32 timeout) {
  int64 waitUs = WaitUs(cl, timeout);
  ClassEvents *ce = &state->classEvents[cl];
  if (ce->numEvents == 0 && waitUs == 0) {
    return;
  }
  struct pollfd fds[kPollMaxEventsPerClass];
  int n = ce->numEvents;
  for (int i = 0; i < n; i++) {
    fds[i] = {ce->info[i].fd, ce->info[i].events, 0};
  }
  int timeoutMs = waitUs < 0 ? -1 : (int)std::min<int64>((waitUs + 999) / 1000, INT32_MAX);
  int ready = pollDefaultHostPoll(fds, (nfds_t)n, timeoutMs);
  if (ready < 0) {
    if (errno == EBADF) {
      ReportBadDescriptors(cl);
    }
    return;
  }
  // Both entries of every ready descriptor: the read one on input, error or
  // hang-up, the write one (when it is another) on output, error or hang-up.
  PollEntry *fire[2 * kPollMaxEventsPerClass];
  int numFire = 0;
  for (int i = 0, handled = 0; i < n && handled < ready; i++) {
    short revents = fds[i].revents;
    if (revents == 0) {
      continue;
    }
    handled++;
    if (revents & POLLNVAL) {
      ReportBadDescriptors(cl);
    }
    PollEntry *r = ce->info[i].readPollEntry;
    PollEntry *w = ce->info[i].writePollEntry;
    if (r != NULL && (revents & (POLLIN | POLLERR | POLLHUP))) {
      r->count++;
      fire[numFire++] = r;
    }
    if (w != NULL && w != r && (revents & (POLLOUT | POLLERR | POLLHUP))) {
      w->count++;
      fire[numFire++] = w;
    }
  }
  for (int i = 0; i < numFire; i++) {
    FireHeld(POLL_DEVICE, fire[i]);
  }
}

Bool Done(const Bool *exit) {
  return exit != NULL && *exit;
}

void PollDefaultLoopTimeout(Bool loop, Bool *exit, PollClass cl, int32 timeout) {
  VERIFY(state != NULL);
  VERIFY(cl >= 0 && cl < POLL_FIXED_CLASSES);
  if (Done(exit)) {
    Warning("Poll: Asked to return before even starting!\n");
    return;
  }
  do {
    FireMainLoop(cl);
    if (Done(exit)) {
      return;
    }
    FireRealTime(cl);
    if (Done(exit)) {
      return;
    }
    PollDevices(cl, timeout);
  } while (!Done(exit) && loop);
}

const PollImpl defaultImpl = {
    .Init = PollDefaultInit,
    .Exit = PollDefaultExit,
    .LoopTimeout = PollDefaultLoopTimeout,
    .Callback = PollDefaultCallback,
    .CallbackRemove = PollDefaultCallbackRemove,
};

}  // namespace

Poll *PollDefaultState(void) {
  return state;
}

void Poll_InitDefault(void) {
  if (!Poll_IsInitialized()) {
    Poll_InitWithImpl(&defaultImpl);
  }
}
