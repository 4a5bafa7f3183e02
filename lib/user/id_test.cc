#include "id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "hostFaults.h"
#include "logCapture.h"

namespace {

using testSupport::kChildCannotSetUp;
using testSupport::kNobodyId;
using testSupport::LogCapture;
using testSupport::RunAsNobody;
using testSupport::RunInChild;

class IdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "these cases start as the super user";
    }
  }
};

TEST_F(IdTest, SuperUserKeepsItsRights) {
  EXPECT_TRUE(Id_IsSuperUser());
  Id_SetSuperUser(TRUE);
  EXPECT_TRUE(Id_IsSuperUser());
  EXPECT_TRUE(Id_AuthCheck("system.privilege.admin"));
}

TEST_F(IdTest, RootProcessMaySwitchAwayAndBack) {
  int code = RunInChild([]() {
    if (setresgid(kNobodyId, kNobodyId, 0) != 0 || setresuid(kNobodyId, kNobodyId, 0) != 0) {
      return kChildCannotSetUp;
    }
    // Real and effective user are nobody; the saved one is root.
    Id_SetSuperUser(TRUE);
    if (!Id_IsSuperUser()) {
      return 1;
    }
    Id_SetSuperUser(FALSE);
    if (Id_IsSuperUser() || geteuid() != kNobodyId || getegid() != kNobodyId) {
      return 2;
    }
    return 0;
  });
  if (code == kChildCannotSetUp) {
    GTEST_SKIP() << "cannot change user";
  }
  EXPECT_EQ(code, 0);
}

// Processes that gave up their rights for a while may take them back, and
// are granted the right that lets them: the one whose saved user is root,
// and the one whose real user is root. Giving the rights up again returns
// to the identity it had, not to the real user.
TEST_F(IdTest, ProcessThatGaveUpItsRightsForAWhileMayTakeThemBack) {
  struct Case {
    const char *what;
    uid_t real, saved;
  } cases[] = {{"saved root", kNobodyId, 0}, {"real root", 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int code = RunInChild([&c]() {
      if (setresgid(c.real == 0 ? 0 : kNobodyId, kNobodyId, 0) != 0 ||
          setresuid(c.real, kNobodyId, c.saved) != 0) {
        return kChildCannotSetUp;
      }
      if (!Id_AuthCheck("system.privilege.admin")) {
        return 1;
      }
      Id_SetSuperUser(TRUE);
      if (!Id_IsSuperUser() || getegid() != 0) {
        return 2;
      }
      Id_SetSuperUser(FALSE);
      if (geteuid() != kNobodyId || getegid() != kNobodyId) {
        return 3;
      }
      return 0;
    });
    if (code == kChildCannotSetUp) {
      GTEST_SKIP() << "cannot change user";
    }
    EXPECT_EQ(code, 0);
  }
}

TEST_F(IdTest, OrdinaryUserCannotBecomeSuperUserNorPassAuthorization) {
  int code = RunAsNobody([]() {
    LogCapture capture;
    Id_SetSuperUser(TRUE);
    if (Id_IsSuperUser() || geteuid() != kNobodyId) {
      return 1;
    }
    if (!capture.Logged("Failed to acquire super user privileges.\n")) {
      return 2;
    }
    if (Id_AuthCheck("system.privilege.admin")) {
      return 3;
    }
    // Giving up what it does not have changes nothing.
    Id_SetSuperUser(FALSE);
    return geteuid() == kNobodyId ? 0 : 4;
  });
  if (code == kChildCannotSetUp) {
    GTEST_SKIP() << "cannot change user";
  }
  EXPECT_EQ(code, 0);
}

TEST(IdAuthTest, ExternalFormRoundTripsAndIsChecked) {
  size_t size = 0;
  void *form = Id_AuthGet(&size);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(size, (size_t)ID_AUTH_EXTERNAL_SIZE);
  EXPECT_TRUE(Id_AuthSet(form, size));
  LogCapture capture;
  EXPECT_FALSE(Id_AuthSet(form, size - 1));
  EXPECT_TRUE(capture.Warned("Id_AuthSet: Invalid argument.\n"));
  static_cast<char *>(form)[0] ^= 1;
  EXPECT_FALSE(Id_AuthSet(form, size));
  EXPECT_TRUE(capture.Warned("AuthorizationCreateFromExternalForm failed.\n"));
  free(form);
  EXPECT_EQ(Id_AuthCheck("system.privilege.admin") != 0, getuid() == 0 || geteuid() == 0);
}

TEST(IdAuthTest, UnavailableSwitchesWarn) {
  LogCapture capture;
  EXPECT_EQ(Id_SetGid(0), -1);
  EXPECT_EQ(Id_SetRESUid(0, 0, 0), -1);
  EXPECT_EQ(Id_SetREUid(0, 0), -1);
  EXPECT_EQ(capture.warnings(), "XXXMACOS: implement Id_SetGid\nXXXMACOS: implement Id_SetRESUid\n"
                                "XXXMACOS: implement Id_SetREUid\n");
}

}  // namespace
