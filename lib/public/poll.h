// The poll interface: callbacks that run when a descriptor becomes readable
// or writable, when a real-time delay has passed (once or periodically), or
// on every pass of a main loop, dispatched through one installed
// implementation table. Registered callbacks run only while some caller runs
// Poll_Loop or Poll_LoopTimeout, on that caller's stack.
//
// The front end lives in the foundation library; the default implementation
// (Poll_InitDefault) belongs to the remote transport, which only the disk
// creation tool links. Using the front end before an implementation is
// installed stops the program.
#ifndef POLL_H
#define POLL_H

#include "basicTypes.h"

enum PollEventType {
  POLL_VIRTUALREALTIME = -1,
  POLL_VTIME = 0,
  POLL_REALTIME = 1,
  POLL_DEVICE = 2,
  POLL_MAIN_LOOP = 3,
  POLL_NUM_QUEUES = 4,
};

enum PollClass {
  POLL_CLASS_MAIN = 0,
  POLL_CLASS_IPC = 1,
  POLL_CLASS_CPT = 2,
  POLL_CLASS_VMDB = 3,
  POLL_CLASS_MKS = 4,
  POLL_FIXED_CLASSES = 5,
};

// Bit c stands for class c.
typedef uint32 PollClassSet;
// The class set used throughout the system: the main class and bit 31.
#define POLL_CS_MAIN ((PollClassSet)0x80000001)

// Registration flags.
#define POLL_ENTRY_PERIODIC 0x1    // stays registered after firing
#define POLL_ENTRY_CB_WRAPPER 0x2  // set by Poll_CB_Device and Poll_CB_RTime; only compared
#define POLL_ENTRY_READ 0x4        // device: wait for readable (the default)
#define POLL_ENTRY_WRITE 0x8       // device: wait for writable
#define POLL_ENTRY_SOCKET 0x10     // set by the socket layer; only compared

// Results of a registration.
enum TarnexStatus {
  TARNEX_STATUS_SUCCESS = 0,
  TARNEX_STATUS_INSUFFICIENT_RESOURCES = 3,
};

// A lock handed through registrations; never read.
struct DeviceLock;

typedef void (*PollerFunction)(void *clientData);

// One implementation; slots in this order.
struct PollImpl {
  void (*Init)(void);
  void (*Exit)(void);
  // Runs passes of the loop for `cl` until *exit is set or, when `loop` is
  // FALSE, once; `timeout` (microseconds) bounds the wait of one pass.
  void (*LoopTimeout)(Bool loop, Bool *exit, PollClass cl, int32 timeout);
  // `info`: the descriptor of a device registration, the delay in
  // microseconds of a real-time one.
  TarnexStatus (*Callback)(PollClassSet classSet, uint32 flags, PollerFunction f, void *clientData,
                           PollEventType type, int32 info, DeviceLock *lock);
  // Removes the first registration of `type` whose function, data, class
  // set and flags are all equal; TRUE if there was one.
  Bool (*CallbackRemove)(PollClassSet classSet, uint32 flags, PollerFunction f, void *clientData,
                         PollEventType type);
};
static_assert(sizeof(PollImpl) == 5 * sizeof(void *), "PollImpl slots");

// Installs `impl` and calls its Init.
void Poll_InitWithImpl(const PollImpl *impl);
// Installs the default implementation. A second call without Poll_Exit in
// between changes nothing.
void Poll_InitDefault(void);
// Calls the installed implementation's Exit and removes it; nothing happens
// when none is installed.
void Poll_Exit(void);
// Whether an implementation is installed.
Bool Poll_IsInitialized(void);

// Forwarded to the installed implementation.
void Poll_LoopTimeout(Bool loop, Bool *exit, PollClass cl, int32 timeout);
// Poll_LoopTimeout with a time-out of one second.
void Poll_Loop(Bool loop, Bool *exit, PollClass cl);
[[nodiscard]] TarnexStatus Poll_Callback(PollClassSet classSet, uint32 flags, PollerFunction f,
                                         void *clientData, PollEventType type, int32 info,
                                         DeviceLock *lock);
Bool Poll_CallbackRemove(PollClassSet classSet, uint32 flags, PollerFunction f, void *clientData,
                         PollEventType type);

// Shorthands in the main class set, marked POLL_ENTRY_CB_WRAPPER: wait for
// `fd` to become readable; run after `delay` microseconds.
[[nodiscard]] TarnexStatus Poll_CB_Device(PollerFunction f, void *clientData, int32 fd,
                                          Bool periodic);
Bool Poll_CB_DeviceRemove(PollerFunction f, void *clientData, Bool periodic);
[[nodiscard]] TarnexStatus Poll_CB_RTime(PollerFunction f, void *clientData, int32 delay,
                                         Bool periodic, DeviceLock *lock);
Bool Poll_CB_RTimeRemove(PollerFunction f, void *clientData, Bool periodic);

#endif
