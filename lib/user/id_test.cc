#include "id.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
