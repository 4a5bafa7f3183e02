// The poll front end: every call goes to the installed implementation.

#include "poll.h"

#include "panic.h"

namespace {

// The table is borrowed, not copied, so it must outlive its installation. NULL means none is
// installed.
const PollImpl *pollImpl = NULL;

const PollImpl *Installed(void) {
  // Using the front end with no implementation installed is a programming
  // error.
  VERIFY(pollImpl != NULL);
  return pollImpl;
}

// Register and remove wrappers both build their flags here, because the default implementation
// removes an entry on an exact flag match. `periodic` must therefore be the same in both calls.
uint32 WrapperFlags(uint32 flags, Bool periodic) {
  return flags | POLL_ENTRY_CB_WRAPPER | (periodic ? POLL_ENTRY_PERIODIC : 0);
}

}  // namespace

void Poll_InitWithImpl(const PollImpl *impl) {
  // An earlier table is replaced without its Exit being called, so call Poll_Exit first when one
  // is installed.
  pollImpl = impl;
  pollImpl->Init();
}

void Poll_Exit(void) {
  // A second call, or one with nothing installed, does nothing.
  if (pollImpl != NULL) {
    pollImpl->Exit();
    pollImpl = NULL;
  }
}

Bool Poll_IsInitialized(void) {
  return pollImpl != NULL;
}

void Poll_LoopTimeout(Bool loop, Bool *exit, PollClass cl, int32 timeout) {
  Installed()->LoopTimeout(loop, exit, cl, timeout);
}

void Poll_Loop(Bool loop, Bool *exit, PollClass cl) {
  // The default implementation takes microseconds, so a pass waits one second at most.
  Poll_LoopTimeout(loop, exit, cl, 1000000);
}

TarnexStatus Poll_Callback(PollClassSet classSet, uint32 flags, PollerFunction f, void *clientData,
                           PollEventType type, int32 info, DeviceLock *lock) {
  return Installed()->Callback(classSet, flags, f, clientData, type, info, lock);
}

Bool Poll_CallbackRemove(PollClassSet classSet, uint32 flags, PollerFunction f, void *clientData,
                         PollEventType type) {
  return Installed()->CallbackRemove(classSet, flags, f, clientData, type);
}

TarnexStatus Poll_CB_Device(PollerFunction f, void *clientData, int32 fd, Bool periodic) {
  return Poll_Callback(POLL_CS_MAIN, WrapperFlags(POLL_ENTRY_READ, periodic), f, clientData,
                       POLL_DEVICE, fd, NULL);
}

Bool Poll_CB_DeviceRemove(PollerFunction f, void *clientData, Bool periodic) {
  return Poll_CallbackRemove(POLL_CS_MAIN, WrapperFlags(POLL_ENTRY_READ, periodic), f, clientData,
                             POLL_DEVICE);
}

TarnexStatus Poll_CB_RTime(PollerFunction f, void *clientData, int32 delay, Bool periodic,
                           DeviceLock *lock) {
  // The delay travels as `info`; the default implementation also keeps it as the period of a
  // periodic entry.
  return Poll_Callback(POLL_CS_MAIN, WrapperFlags(0, periodic), f, clientData, POLL_REALTIME, delay,
                       lock);
}

Bool Poll_CB_RTimeRemove(PollerFunction f, void *clientData, Bool periodic) {
  return Poll_CallbackRemove(POLL_CS_MAIN, WrapperFlags(0, periodic), f, clientData, POLL_REALTIME);
}
