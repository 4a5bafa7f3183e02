#include "hostinfo.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(HostinfoTest, NameIsTheNodeNameAndIsCached) {
  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  const char *name = Hostinfo_NameGet();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), un.nodename);
  EXPECT_EQ(Hostinfo_NameGet(), name);
  char *copy = Hostinfo_HostName();
  EXPECT_STREQ(copy, un.nodename);
  free(copy);
}

TEST(HostinfoTest, TimeOfDayIsInMicroseconds) {
  time_t before = time(NULL);
  VmTimeType now;
  Hostinfo_GetTimeOfDay(&now);
  time_t after = time(NULL);
  EXPECT_GE(now / 1000000, before);
  EXPECT_LE(now / 1000000, after);
}

}  // namespace
