// Remote disks on a server that stops answering: an open ends at the first
// request that fails, with its error (a timeout reported as one), so that
// a stalled server costs one request timeout per open, not one per probe.
// Served by the scripted server through the real "Http" manager.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "configTestHook.h"
#include "diskLibFileTestFixture.h"
#include "http.h"
#include "poll.h"
#include "scriptedServer.h"

namespace {

using testSupport::ScriptedReply;
using testSupport::ScriptedRequest;
using testSupport::ScriptedServer;

class RemoteStallTest : public DiskLibFileTest {
 protected:
  void SetUp() override {
    DiskLibFileTest::SetUp();
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    ConfigTestHook_Set("http.requestTimeout", "1");
    Poll_InitDefault();
    ASSERT_TRUE(AIOMgr_AddMgr(&gHttpAIOMgr));
  }
  void TearDown() override {
    DiskLibFileTest::TearDown();
    Poll_Exit();
    ConfigTestHook_Clear();
  }

  // Serves `file` as disk.vd (and 4096 bytes as data.vd), answering the
  // first `answered` requests (all when negative) and holding every later
  // one; the open's outcome (the disk closed again), with the number of
  // requests the server saw.
  DiskLibError OpenServed(const std::string &file, int answered, size_t *requests) {
    ScriptedServer server(
        [&](const ScriptedRequest &r, int index) {
          if (answered >= 0 && index >= answered) {
            return ScriptedReply{""};
          }
          bool data = r.text.find("/data.vd ") != std::string::npos;
          return ScriptedServer::Partial(data ? std::string(4096, 'd') : file, r);
        },
        false, true);
    DiskHandle h = NULL;
    DiskLibError err =
        DiskLib_Open(server.Url("disk.vd").c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h);
    if (h != NULL) {
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
    *requests = server.requests().size();
    return err;
  }
};

TEST_F(RemoteStallTest, OpenEndsAtTheFirstRequestThatTimesOut) {
  // A monolithic sparse disk (its descriptor inside: every probe reads
  // it), a text descriptor of one flat extent on the same server, and a
  // file that is no disk (every probe looks at it in vain).
  std::string sparse = Path("m.vd");
  DiskLibCreateParam p = {};
  p.adapterType = ADAPTER_IDE;
  p.type = CREATETYPE_MONOLITHICSPARSE;
  p.u.monoSparse = {sparse.c_str(), 2048, 128, DISKLIB_COMP_NONE};
  ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), 0u);
  std::string noDisk(4096, '\0');
  for (size_t i = 0; i < noDisk.size(); i++) {
    noDisk[i] = (char)(i * 131 + 7);
  }
  const struct {
    std::string file;
    DiskLibErrorType whenAnswered;
  } cases[] = {
      {ReadAll(sparse), DISKLIBERR_SUCCESS},
      {"# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
       "createType=\"monolithicFlat\"\nRW 8 FLAT \"data.vd\" 0\n",
       DISKLIBERR_SUCCESS},
      {noDisk, DISKLIBERR_INVALIDDISK},
  };
  for (const auto &c : cases) {
    size_t all = 0;
    ASSERT_EQ(DISKLIB_ERROR_TYPE(OpenServed(c.file, -1, &all)), c.whenAnswered);
    ASSERT_GT(all, 1u);
    // Held at each request of the open in turn: one timeout ends it.
    for (int answered = 0; answered < (int)all; answered++) {
      SCOPED_TRACE(std::to_string(answered) + " of " + std::to_string(all) + " answered");
      size_t requests = 0;
      DiskLibError err = OpenServed(c.file, answered, &requests);
      EXPECT_EQ(DISKLIB_ERROR_TYPE(err), DISKLIBERR_SYSTEM);
      EXPECT_NE(std::string(DiskLib_Err2String(err)).find("timed out"), std::string::npos)
          << DiskLib_Err2String(err);
      EXPECT_EQ(requests, (size_t)answered + 1);
    }
  }
}

}  // namespace
