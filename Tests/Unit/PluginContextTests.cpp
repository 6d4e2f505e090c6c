/*
 * Checks the comparison of host versions, the single host context kept for the process, and the
 * log functions that write through it. The context can be stored once and later attempts are
 * refused, so the test that needs it absent skips itself if another test came first. The tests
 * that need a context begin by resetting the shared host, which also sets the context up.
 */
#include "Framework/VantiroException.h"
#include "PluginWrapper/PluginContext.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

using VantiroTests::ErrorCodeOf;
using VantiroTests::TestHost;

TEST(PluginContext, VersionRequirements)
{
  struct Case
  {
    const char* version;
    int major, minor, revision;
    bool expected;
  };

  // Parts are compared as numbers from left to right: 1.11.10 passes for 1.11.3 because 10 is
  // above 3, and 2.0.0 passes on its first number. Text after the third number is ignored. At
  // least two numbers are needed, a negative one fails, and "mainline" passes any requirement in
  // this exact spelling only.
  const Case cases[] = {
    { "mainline", 99, 99, 99, true },
    { "1.11.3", 1, 11, 3, true },
    { "1.11.2", 1, 11, 3, false },
    { "1.11.10", 1, 11, 3, true },
    { "1.12.0", 1, 11, 3, true },
    { "2.0.0", 1, 11, 3, true },
    { "0.99.99", 1, 11, 3, false },
    { "1.12", 1, 11, 3, true },    // two numbers: revision 0
    { "1.12", 1, 12, 1, false },
    { "1.12.2-beta", 1, 12, 2, true },
    { "-1.20.0", 1, 11, 3, false },
    { "1.-5.9", 0, 1, 0, false },
    { "1", 1, 0, 0, false },
    { "", 0, 0, 0, false },
    { "abc", 0, 0, 0, false },
    { "Mainline", 0, 0, 0, false },
    { nullptr, 0, 0, 0, false },
  };

  for (const Case& c : cases)
  {
    EXPECT_EQ(c.expected, VantiroPlugins::CheckMinimalVersion(c.version, c.major, c.minor, c.revision))
      << (c.version == nullptr ? "null" : c.version) << " against " << c.major << "." << c.minor << "." << c.revision;
  }
}


TEST(PluginContext, WithoutAContextVersionChecksFailAndHostCallsAreRefused)
{
  if (VantiroPlugins::HasGlobalContext())
  {
    GTEST_SKIP() << "an earlier test of this process stored the context";
  }

  // Even 0.0.0 fails, because without a context there is no host version to compare.
  EXPECT_FALSE(VantiroPlugins::CheckMinimalVantiroVersion(0, 0, 0));
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls, ErrorCodeOf([] { VantiroPlugins::GetGlobalContext(); }));
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls,
            ErrorCodeOf([] { VantiroPlugins::SetDescription("authorization", "text"); }));

  // From here on the context is present for the rest of the process.
  TestHost::Get().Reset();
  EXPECT_TRUE(VantiroPlugins::HasGlobalContext());
}


TEST(PluginContext, ContextSlotRefusesNullAndASecondContext)
{
  TestHost::Get().Reset();

  EXPECT_EQ(Vantiro::ErrorCode_NullPointer, ErrorCodeOf([] { VantiroPlugins::SetGlobalContext(nullptr); }));

  // A copy has the same content at another address, which is enough to be refused as a second
  // context.
  VantiroPluginContext other = *TestHost::Get().GetContext();
  EXPECT_EQ(Vantiro::ErrorCode_BadSequenceOfCalls, ErrorCodeOf([&] { VantiroPlugins::SetGlobalContext(&other); }));
  EXPECT_EQ(TestHost::Get().GetContext(), VantiroPlugins::GetGlobalContext());
}


TEST(PluginContext, HostVersionAndTooOldReport)
{
  TestHost::Get().Reset();
  HostStandIn::StandInHost& host = TestHost::Get().GetHost();

  TestHost::Get().SetVersion("1.11.2");
  EXPECT_FALSE(VantiroPlugins::CheckMinimalVantiroVersion(1, 11, 3));
  // The required version itself is accepted.
  EXPECT_TRUE(VantiroPlugins::CheckMinimalVantiroVersion(1, 11, 2));

  VantiroPlugins::ReportMinimalVantiroVersion(1, 11, 3);
  const std::vector<std::string> errors = host.GetLogMessages(VantiroTests::LEVEL_ERROR);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("Your version of the Vantiro core (1.11.2) is too old to run this plugin (version 1.11.3 is required)",
            errors[0]);
}


TEST(PluginContext, PlainLogsGoToTheMatchingService)
{
  TestHost::Get().Reset();

  VantiroPlugins::LogError("e");
  VantiroPlugins::LogWarning("w");
  VantiroPlugins::LogInfo("");

  const std::vector<HostStandIn::LogLine> logs = TestHost::Get().GetHost().GetLogs();
  ASSERT_EQ(3u, logs.size());
  EXPECT_EQ(HostService_LogError, TestHost::ServiceOf(logs[0]));
  EXPECT_EQ("e", logs[0].message);
  EXPECT_EQ(HostService_LogWarning, TestHost::ServiceOf(logs[1]));
  EXPECT_EQ(HostService_LogInfo, TestHost::ServiceOf(logs[2]));
  // An empty message is still passed on and makes a line of its own.
  EXPECT_EQ("", logs[2].message);
}
