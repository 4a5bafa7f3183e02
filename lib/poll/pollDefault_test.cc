/*
 * Drives the default poll implementation through the front end, with a clock that the tests
 * advance by hand and a poll(2) hook that records its arguments and returns at once. The fixture
 * installs both hooks and a new poll state before a test and drops them afterwards. A typical test
 * registers Record with a Tag, runs single passes and compares the names gathered in `fired` with
 * the expected order. Where the order says too little, tests look at the queues and slot tables
 * through PollDefaultState. The clock, the recorded calls and `fired` are globals, so SetUp resets
 * them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "logCapture.h"
#include "pollDefaultInt.h"

namespace {

using testSupport::DiagnosticsToStderr;
using testSupport::LogCapture;

// The clock the implementation reads, set by the tests.
VmTimeType fakeNow = 1000000;
// Time stands still within a pass, which makes due times exact. The start value is above zero
// because registering a timer verifies that its due time is positive.
VmTimeType FakeClock(void) {
  return fakeNow;
}

// Every poll(2) call: the number of descriptors and the time-out.
struct PollCall {
  nfds_t nfds;
  int timeoutMs;
};
std::vector<PollCall> pollCalls;
// Readiness comes from the real poll(2), but with time-out 0. The time-out the implementation
// asked for is recorded and otherwise ignored.
int RecordingPoll(struct pollfd *fds, nfds_t nfds, int timeoutMs) {
  pollCalls.push_back({nfds, timeoutMs});
  // Never wait: the tests drive the clock themselves.
  return poll(fds, nfds, 0);
}

// What fired, in order.
std::vector<std::string> fired;

// Client data of an entry. The entry keeps just the address, which is also part of the key for
// removal, so a Tag must stay in place while it is registered.
struct Tag {
  std::string name;
};
void Record(void *data) {
  fired.push_back(static_cast<Tag *>(data)->name);
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  // A pipe local to a test closes before TearDown, perhaps with entries still naming it. That
  // works because no pass runs in between and Poll_Exit frees entries without touching their
  // descriptors.
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }
  void Fill() { ASSERT_EQ(write(w(), "x", 1), 1); }
  void Drain() {
    char buf[64];
    ASSERT_GT(read(r(), buf, sizeof buf), 0);
  }

 private:
  int fds_[2];
};

class PollTest : public ::testing::Test {
 protected:
  // Hooks are set before any registration, since registering a timer already reads the clock.
  void SetUp() override {
    fired.clear();
    pollCalls.clear();
    fakeNow = 1000000;
    pollDefaultReadRealTime = FakeClock;
    pollDefaultHostPoll = RecordingPoll;
    Poll_InitDefault();
  }
  void TearDown() override {
    // Does nothing when the test has called Poll_Exit itself.
    Poll_Exit();
    pollDefaultReadRealTime = Hostinfo_ReadRealTime;
    pollDefaultHostPoll = poll;
  }
  // One pass of the main class without waiting.
  void Pass(int32 timeout = 0) { Poll_LoopTimeout(FALSE, NULL, POLL_CLASS_MAIN, timeout); }
  // For a device entry `info` is the descriptor. The status is returned rather than checked, so
  // that tests can expect a refusal.
  TarnexStatus Device(Tag *t, int fd, uint32 flags) {
    return Poll_Callback(POLL_CS_MAIN, flags, Record, t, POLL_DEVICE, fd, NULL);
  }
  // `delay` is in microseconds from fakeNow, and is the period too when `flags` has
  // POLL_ENTRY_PERIODIC.
  TarnexStatus Timer(Tag *t, int32 delay, uint32 flags = 0) {
    return Poll_Callback(POLL_CS_MAIN, flags, Record, t, POLL_REALTIME, delay, NULL);
  }
  // Counts slots in use, not entries: a read and a write entry on one descriptor count as one.
  static int NumEvents(int cl) { return PollDefaultState()->classEvents[cl].numEvents; }
};

TEST_F(PollTest, DeviceEntryWithoutDirectionWaitsForReadable) {
  Pipe p;
  Tag t{"read"};
  // Flags 0 are stored as POLL_ENTRY_READ.
  ASSERT_EQ(Device(&t, p.r(), 0), TARNEX_STATUS_SUCCESS);
  Pass();
  EXPECT_TRUE(fired.empty()) << "nothing to read yet";
  p.Fill();
  Pass();
  EXPECT_EQ(fired, std::vector<std::string>{"read"});
  // A one-shot entry is gone after firing; its slot too.
  Pass();
  EXPECT_EQ(fired.size(), 1u);
  // Dequeuing the entry cleared POLLIN, which left the slot with no events, so it was given up.
  EXPECT_EQ(NumEvents(POLL_CLASS_MAIN), 0);
  // Its removal with flags 0 matches the read flag it was given.
  EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Record, &t, POLL_DEVICE));
  ASSERT_EQ(Device(&t, p.r(), 0), TARNEX_STATUS_SUCCESS);
  EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Record, &t, POLL_DEVICE));
}

TEST_F(PollTest, PeriodicDeviceEntryStaysUntilRemoved) {
  Pipe p;
  Tag t{"r"};
  ASSERT_EQ(Device(&t, p.r(), POLL_ENTRY_READ | POLL_ENTRY_PERIODIC), TARNEX_STATUS_SUCCESS);
  // The byte is never read, so the descriptor stays readable and the entry fires in both passes.
  p.Fill();
  Pass();
  Pass();
  EXPECT_EQ(fired.size(), 2u);
  // The stored flags also hold POLL_ENTRY_PERIODIC, so this finds nothing and leaves the entry
  // registered.
  EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_ENTRY_READ, Record, &t, POLL_DEVICE))
      << "flags must match exactly";
  EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_ENTRY_READ | POLL_ENTRY_PERIODIC, Record, &t,
                                  POLL_DEVICE));
  Pass();
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(PollTest, ReadEntryFiresBeforeWriteEntryOfOneDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Tag w{"write"}, r{"read"};
  // The write entry is registered first to show that the firing order comes from the slot, whose
  // read entry is collected first, and not from the order of registration.
  ASSERT_EQ(Device(&w, sv[0], POLL_ENTRY_WRITE), TARNEX_STATUS_SUCCESS);
  ASSERT_EQ(Device(&r, sv[0], POLL_ENTRY_READ), TARNEX_STATUS_SUCCESS);
  EXPECT_EQ(NumEvents(POLL_CLASS_MAIN), 1) << "one slot serves both directions";
  // The socket is writable already; this byte makes it readable as well, so one poll(2) result
  // reports both directions.
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  Pass();
  EXPECT_EQ(fired, (std::vector<std::string>{"read", "write"}));
  close(sv[0]);
  close(sv[1]);
}

TEST_F(PollTest, OnlyWritableFiresOnlyTheWriteEntry) {
  Pipe p;
  Tag w{"write"};
  // The write end of an empty pipe is writable at once, so no Fill is needed.
  ASSERT_EQ(Device(&w, p.w(), POLL_ENTRY_WRITE), TARNEX_STATUS_SUCCESS);
  Pass();
  EXPECT_EQ(fired, std::vector<std::string>{"write"});
}

TEST_F(PollTest, SeveralReadyDescriptorsFireInSlotOrder) {
  Pipe a, b, c;
  Tag ta{"a"}, tb{"b"}, tc{"c"};
  ASSERT_EQ(Device(&ta, a.r(), 0), TARNEX_STATUS_SUCCESS);
  ASSERT_EQ(Device(&tb, b.r(), 0), TARNEX_STATUS_SUCCESS);
  ASSERT_EQ(Device(&tc, c.r(), 0), TARNEX_STATUS_SUCCESS);
  // Filled in reverse order, because the slots and not the arrival of data decide who fires first.
  c.Fill();
  a.Fill();
  Pass();
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "c"}));
  // Each removed slot took the last one in its place: only b's is left.
  ASSERT_EQ(NumEvents(POLL_CLASS_MAIN), 1);
  // Firing a moves c from slot 2 to slot 0 and leaves two slots; firing c then moves b from slot 1
  // to slot 0 and leaves one. The pass had collected its entries before firing, so these moves do
  // not disturb it.
  EXPECT_EQ(PollDefaultState()->classEvents[0].info[0].fd, b.r());
}

TEST_F(PollTest, HangUpFiresReadAndWriteEntries) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Tag r{"read"};
  ASSERT_EQ(Device(&r, sv[0], POLL_ENTRY_READ), TARNEX_STATUS_SUCCESS);
  // Closing the peer makes poll(2) report the socket although no data was sent; input, error and
  // hang-up all select the read entry.
  close(sv[1]);
  Pass();
  EXPECT_EQ(fired, std::vector<std::string>{"read"});
  close(sv[0]);
}

struct SelfRemover {
  Tag tag;
  int fd;
  Tag *other;  // removed by the callback, or NULL
};
// The removal succeeds because a periodic entry is still queued while its function runs. A
// one-shot entry is dequeued beforehand, so the same call would return FALSE.
void RemoveSelfAndOther(void *data) {
  auto *s = static_cast<SelfRemover *>(data);
  fired.push_back(s->tag.name);
  EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_ENTRY_READ | POLL_ENTRY_PERIODIC,
                                  RemoveSelfAndOther, data, POLL_DEVICE));
  if (s->other != NULL) {
    EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_ENTRY_READ, Record, s->other, POLL_DEVICE));
  }
}

TEST_F(PollTest, CallbackMayRemoveItselfAndACollectedEntry) {
  Pipe a, b;
  Tag tb{"b"};
  SelfRemover s{{"a"}, a.r(), &tb};
  // Registered before b, so it takes the earlier slot and its callback runs while b is still
  // waiting in the collected list.
  ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_ENTRY_READ | POLL_ENTRY_PERIODIC, RemoveSelfAndOther,
                          &s, POLL_DEVICE, a.r(), NULL),
            TARNEX_STATUS_SUCCESS);
  ASSERT_EQ(Device(&tb, b.r(), POLL_ENTRY_READ), TARNEX_STATUS_SUCCESS);
  a.Fill();
  b.Fill();
  // Collecting raises b's count to 2. Its removal by a's callback clears onQueue and lowers the
  // count to 1, then FireHeld skips the function and drops the last reference, which puts the
  // entry on the free list.
  Pass();
  // b was collected in the same pass but removed before its turn.
  EXPECT_EQ(fired, std::vector<std::string>{"a"});
  EXPECT_EQ(NumEvents(POLL_CLASS_MAIN), 0);
  Pass();
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(PollTest, SixtyFourthDescriptorOfAClassIsRefused) {
  Pipe p;
  std::vector<int> fds;
  std::vector<Tag> tags(64);
  for (int i = 0; i < kPollMaxEventsPerClass; i++) {
    // Slots are found by descriptor number, so 63 duplicates of one pipe end fill 63 slots.
    fds.push_back(dup(p.r()));
    ASSERT_EQ(Device(&tags[i], fds.back(), 0), TARNEX_STATUS_SUCCESS);
  }
  fds.push_back(dup(p.r()));
  LogCapture log;
  EXPECT_EQ(Device(&tags[63], fds.back(), 0), TARNEX_STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(log.Warned("POLL: reached limit of 63 events in class 0\n"));
  // A second entry on a watched descriptor needs no new slot.
  EXPECT_EQ(Device(&tags[63], fds[0], POLL_ENTRY_WRITE), TARNEX_STATUS_SUCCESS);
  for (int fd : fds) {
    close(fd);
  }
  // Drops the entries before any pass could poll the descriptors just closed, which would stop the
  // program.
  Poll_Exit();
  Poll_InitDefault();
}

TEST_F(PollTest, RefusedRegistrationLeavesOtherClassesUnchanged) {
  Pipe p;
  std::vector<int> fds;
  std::vector<Tag> tags(64);
  PollClassSet ipc = 1u << POLL_CLASS_IPC;
  for (int i = 0; i < kPollMaxEventsPerClass; i++) {
    fds.push_back(dup(p.r()));
    ASSERT_EQ(Poll_Callback(ipc, 0, Record, &tags[i], POLL_DEVICE, fds.back(), NULL),
              TARNEX_STATUS_SUCCESS);
  }
  LogCapture log;
  // The descriptor is new to both classes. Main has room but IPC is full, and both are checked
  // before either table is written.
  EXPECT_EQ(Poll_Callback(POLL_CS_MAIN | ipc, 0, Record, &tags[63], POLL_DEVICE, p.w(), NULL),
            TARNEX_STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(NumEvents(POLL_CLASS_MAIN), 0);
  // New device entries go to the head of the queue, so finding the 63rd registration there proves
  // that the refused one was not queued.
  EXPECT_EQ(PollDefaultState()->queue[POLL_DEVICE]->clientData, &tags[62]);
  for (int fd : fds) {
    close(fd);
  }
  Poll_Exit();
  Poll_InitDefault();
}

TEST_F(PollTest, OneShotTimerIsNotFiredEarly) {
  Tag t{"t"};
  // Due 1500 us ahead, which is inside the 2000 us slack that a periodic entry would be given.
  ASSERT_EQ(Timer(&t, 1500), TARNEX_STATUS_SUCCESS);
  Pass();
  EXPECT_TRUE(fired.empty()) << "only periodic entries fire ahead of time";
  fakeNow += 1500;
  Pass();
  EXPECT_EQ(fired, std::vector<std::string>{"t"});
  fakeNow += 10000;
  Pass();
  EXPECT_EQ(fired.size(), 1u);
  // The entry left the queue when it fired, so there is nothing to remove.
  EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Record, &t, POLL_REALTIME));
}

TEST_F(PollTest, PeriodicTimerFiresUpToTwoMillisecondsAheadAndIsReArmed) {
  Tag t{"p"};
  ASSERT_EQ(Timer(&t, 5000, POLL_ENTRY_PERIODIC), TARNEX_STATUS_SUCCESS);
  // The timer is due at 1005000. At 1002999 it is 2001 us ahead and must wait; one microsecond
  // later it is 2000 us ahead, just within the slack.
  fakeNow += 2999;
  Pass();
  EXPECT_TRUE(fired.empty()) << "2001 us ahead";
  fakeNow += 1;
  Pass();
  EXPECT_EQ(fired.size(), 1u) << "2000 us ahead";
  // The period counts from the time of firing, not from the old due time: 1003000 + 5000 =
  // 1008000.
  EXPECT_EQ(PollDefaultState()->queue[POLL_REALTIME]->time, fakeNow + 5000);
  fakeNow += 5000;
  Pass();
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_ENTRY_PERIODIC, Record, &t, POLL_REALTIME));
}

TEST_F(PollTest, ShortPeriodFiresOncePerPass) {
  Tag t{"p"};
  // First due at 1000010, within the slack, so it fires at once. Re-arming uses the larger of 10
  // and 2001 us, which gives 1002001, while the window of a pass at 1000000 ends at 1002000. One
  // more microsecond on the clock brings it back into the window. Without that minimum, the loop
  // in FireRealTime would keep finding the entry.
  ASSERT_EQ(Timer(&t, 10, POLL_ENTRY_PERIODIC), TARNEX_STATUS_SUCCESS);
  Pass();
  EXPECT_EQ(fired.size(), 1u) << "re-armed beyond the pass's window";
  Pass();
  EXPECT_EQ(fired.size(), 1u);
  fakeNow += 1;
  Pass();
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(PollTest, TimersDueAtTheSameTimeFireNewestFirst) {
  Tag a{"a"}, b{"b"}, c{"c"};
  ASSERT_EQ(Timer(&a, 100), TARNEX_STATUS_SUCCESS);
  ASSERT_EQ(Timer(&b, 100), TARNEX_STATUS_SUCCESS);
  // Registered last but due first, at 1000050. Of the two due at 1000100, b was inserted in front
  // of a.
  ASSERT_EQ(Timer(&c, 50), TARNEX_STATUS_SUCCESS);
  fakeNow += 100;
  Pass();
  EXPECT_EQ(fired, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(PollTest, TimerOfAnotherClassIsNotFired) {
  Tag t{"t"};
  ASSERT_EQ(Timer(&t, 0), TARNEX_STATUS_SUCCESS);
  // The timer is due, but its class set lacks IPC. The pass steps over it and leaves it queued for
  // the main class.
  Poll_LoopTimeout(FALSE, NULL, POLL_CLASS_IPC, 0);
  EXPECT_TRUE(fired.empty());
  Pass();
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(PollTest, WaitIsBoundedByTheFirstTimerAndRoundedUpToMilliseconds) {
  struct Case {
    int32 timeout;    // us given to the loop
    int32 timer;      // delay of a registered timer, or -1
    int expectCalls;  // poll(2) calls
    int expectMs;
  };
  // PollDevices rounds up with (us + 999) / 1000, so 2500 us becomes 3 ms. Rounding down to 2 ms
  // would wake the loop before a one-shot timer is due.
  const Case cases[] = {
      {0, -1, 0, 0},           // no descriptor, no time-out: no poll(2)
      {1, -1, 1, 1},           // 1 us polls 1 ms
      {1000000, -1, 1, 1000},  // no timer: the whole time-out
      {1000000, 2500, 1, 3},   // the timer comes first
      {1000, 5000, 1, 1},      // the time-out comes first
      {1000000, 0, 1, 1000},   // a due timer fires in the pass: none is left
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << " " << c.timer);
    // A timer of the previous case may still be queued, such as the one at 2500 us. It would
    // shorten this case's wait, and it points at a Tag that no longer exists.
    Poll_Exit();
    Poll_InitDefault();
    pollCalls.clear();
    Tag t{"t"};
    if (c.timer >= 0) {
      // Periodic entries ahead of time fire in the pass; use one-shot ones.
      ASSERT_EQ(Timer(&t, c.timer), TARNEX_STATUS_SUCCESS);
    }
    Pass(c.timeout);
    // Stops the test on a mismatch, since pollCalls[0] is read below.
    ASSERT_EQ((int)pollCalls.size(), c.expectCalls);
    if (c.expectCalls > 0) {
      EXPECT_EQ(pollCalls[0].nfds, 0u);
      EXPECT_EQ(pollCalls[0].timeoutMs, c.expectMs);
    }
  }
}

int mainLoopRuns = 0;
Bool *exitFlag = NULL;
// Takes no client data, so it reaches the loop's flag through exitFlag, which must be set before
// the loop starts.
void CountAndStopAtThree(void *) {
  if (++mainLoopRuns == 3) {
    *exitFlag = TRUE;
  }
}

TEST_F(PollTest, MainLoopEntriesRunEveryPassUntilTheExitFlag) {
  Bool exit = FALSE;
  exitFlag = &exit;
  mainLoopRuns = 0;
  ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_ENTRY_PERIODIC, CountAndStopAtThree, NULL,
                          POLL_MAIN_LOOP, 0, NULL),
            TARNEX_STATUS_SUCCESS);
  // The third run sets the flag and the loop returns before timers and descriptors. The first two
  // passes do not call poll(2) either, because there is no descriptor and the time-out is 0.
  Poll_LoopTimeout(TRUE, &exit, POLL_CLASS_MAIN, 0);
  EXPECT_EQ(mainLoopRuns, 3);
  EXPECT_TRUE(pollCalls.empty()) << "the flag is read right after the main-loop entries";
}

TEST_F(PollTest, MainLoopEntriesFireInQueueOrder) {
  Tag a{"a"}, b{"b"};
  ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_ENTRY_PERIODIC, Record, &a, POLL_MAIN_LOOP, 0, NULL),
            TARNEX_STATUS_SUCCESS);
  // Goes in front of a. Being one-shot it runs in the first pass alone, which gives b, a, then a.
  ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Record, &b, POLL_MAIN_LOOP, 0, NULL),
            TARNEX_STATUS_SUCCESS);
  Pass();
  Pass();
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "a"}));
}

TEST_F(PollTest, ExitFlagSetBeforeStartingWarnsAndReturns) {
  Tag t{"t"};
  ASSERT_EQ(Timer(&t, 0), TARNEX_STATUS_SUCCESS);
  Bool exit = TRUE;
  LogCapture log;
  // The timer is due already, yet the loop returns before its first pass and leaves it queued.
  Poll_LoopTimeout(TRUE, &exit, POLL_CLASS_MAIN, 0);
  EXPECT_TRUE(log.Warned("Poll: Asked to return before even starting!\n"));
  EXPECT_TRUE(fired.empty());
}

TEST_F(PollTest, EntriesAreReusedFromTheFreeList) {
  Tag t{"t"};
  ASSERT_EQ(Timer(&t, 10), TARNEX_STATUS_SUCCESS);
  PollEntry *first = PollDefaultState()->queue[POLL_REALTIME];
  // Removal drops the one reference, so the entry goes to the head of the free list, where the
  // next registration takes it.
  ASSERT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Record, &t, POLL_REALTIME));
  EXPECT_EQ(PollDefaultState()->free, first);
  ASSERT_EQ(Timer(&t, 10), TARNEX_STATUS_SUCCESS);
  EXPECT_EQ(PollDefaultState()->queue[POLL_REALTIME], first);
}

TEST_F(PollTest, WrappersRegisterInTheMainClassSet) {
  Pipe p;
  Tag d{"d"}, r{"r"};
  ASSERT_EQ(Poll_CB_Device(Record, &d, p.r(), TRUE), TARNEX_STATUS_SUCCESS);
  PollEntry *e = PollDefaultState()->queue[POLL_DEVICE];
  EXPECT_EQ(e->classSet, POLL_CS_MAIN);
  EXPECT_EQ(e->flags, (uint32)(POLL_ENTRY_CB_WRAPPER | POLL_ENTRY_READ | POLL_ENTRY_PERIODIC));
  ASSERT_EQ(Poll_CB_RTime(Record, &r, 0, FALSE, NULL), TARNEX_STATUS_SUCCESS);
  // The entry was registered as one-shot, so asking for a periodic one builds different flags and
  // matches nothing.
  EXPECT_FALSE(Poll_CB_RTimeRemove(Record, &r, TRUE));
  EXPECT_TRUE(Poll_CB_RTimeRemove(Record, &r, FALSE));
  EXPECT_TRUE(Poll_CB_DeviceRemove(Record, &d, TRUE));
}

TEST_F(PollTest, UnsupportedKindsStopTheProgram) {
  Tag t{"t"};
  struct Case {
    PollClassSet classSet;
    PollEventType type;
    const char *panic;
  };
  // The IPC case uses a supported type but a class set that real-time entries do not accept. Type
  // 7 has no case in the registration's switch and ends in its default branch.
  const Case cases[] = {
      {POLL_CS_MAIN, POLL_VTIME, "NOT_IMPLEMENTED"},
      {POLL_CS_MAIN, POLL_VIRTUALREALTIME, "NOT_IMPLEMENTED"},
      {1u << POLL_CLASS_IPC, POLL_REALTIME, "NOT_IMPLEMENTED"},
      {POLL_CS_MAIN, (PollEventType)7, "NOT_REACHED"},
  };
  for (const Case &c : cases) {
    // The call runs in a child process, so the program under test can stop without ending the loop
    // over the cases.
    EXPECT_DEATH(
        {
          DiagnosticsToStderr();
          (void)Poll_Callback(c.classSet, 0, Record, &t, c.type, 0, NULL);
        },
        c.panic);
  }
}

TEST_F(PollTest, DescriptorClosedWhileWatchedIsReportedAndStops) {
  pollDefaultHostPoll = poll;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Tag t{"t"};
  ASSERT_EQ(Device(&t, fds[0], 0), TARNEX_STATUS_SUCCESS);
  // Closing leaves the registration in place. The next poll(2) marks the descriptor POLLNVAL, upon
  // which the implementation logs its slots and device entries and stops.
  close(fds[0]);
  close(fds[1]);
  EXPECT_DEATH(
      {
        DiagnosticsToStderr();
        Pass();
      },
      "POLL fds [0-9]+: r-(.|\n)*POLL class 0 cs 0x1(.|\n)*onQueue 1 fd [0-9]+ bad(.|\n)*"
      "NOT_REACHED");
}

TEST(PollFrontEnd, InitDefaultTwiceKeepsTheState) {
  Poll_InitDefault();
  Poll *s = PollDefaultState();
  // A second installation would allocate a new state and lose the first one with its entries, so
  // the call returns early when an implementation is present.
  Poll_InitDefault();
  EXPECT_EQ(PollDefaultState(), s);
  Poll_Exit();
  EXPECT_FALSE(Poll_IsInitialized());
  EXPECT_EQ(PollDefaultState(), nullptr);
  // Repeated on purpose: with nothing installed it must return quietly.
  Poll_Exit();
}

}  // namespace
