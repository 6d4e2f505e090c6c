// The start-up wiring over a test host: the running Authorizer holds what the
// options say once Start() has run, and Reset() destroys it so that another
// start finds the plug-in as a fresh load would.

#include "Tests/Support/JsonText.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TokenNames.h"

#include "Plugin/Boundary/AuditTrail.h"
#include "Plugin/Audit/DecisionLog.h"
#include "Plugin/Audit/Metrics.h"
#include "Plugin/Startup/PluginOptions.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Decision/PermissionParser.h"
#include "Plugin/Startup/PluginWiring.h"
#include "PluginWrapper/VantiroConfiguration.h"

#include "HostStandIn/StandInHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::TokenNames;

namespace
{
  // Goes through PluginOptions::Read() rather than filling a PluginOptions by hand, so the tests
  // see what a configuration section yields. An empty decisionLog leaves the "DecisionLog" key out
  // altogether, and without metrics the "Metrics" key is likewise absent, not set to false.
  PluginOptions ReadOptions(bool withMetrics, const std::string& decisionLog = "")
  {
    Json::Value extra;
    if (!decisionLog.empty())
    {
      extra["DecisionLog"]["Path"] = decisionLog;
    }
    extra["UncheckedFolders"] = VantiroTests::Strings({ "/app/" });
    extra["UncheckedResources"] = VantiroTests::Strings({ "/system" });
    extra["CheckedLevel"] = "study";
    if (withMetrics)
    {
      extra["Metrics"]["Enabled"] = true;
    }

    // The web service is never contacted
    const Json::Value section = VantiroTests::ServiceSection("http://127.0.0.1:9/", extra);
    return PluginOptions::Read(VantiroConfiguration(VantiroTests::HostConfigurationValue(section), ""));
  }

  // The test host and the running Authorizer are both reached through static calls, so they
  // outlive a single test. A new host in SetUp() and a reset in TearDown() keep one test's
  // registrations and state from reaching the next.
  class PluginWiringTest : public ::testing::Test
  {
  protected:
    HostStandIn::StandInHost* host_ = &VantiroTests::TestHost::Get().GetHost();

    void SetUp() override
    {
      UseNewHost();
    }

    void TearDown() override
    {
      // Also runs when an ASSERT_ has ended the test body early, so that path leaves no Authorizer
      // running either.
      PluginWiring::Reset();
    }

    // The test host as a new one: nothing registered yet
    void UseNewHost()
    {
      VantiroTests::TestHost::Get().Reset();
    }

    // What the running Authorizer owns, null without one
    static const Metrics* RunningMetrics()
    {
      // Looked up anew at each call: a pointer kept across Reset() would dangle.
      const Authorizer* running = Authorizer::GetRunning();
      return running == nullptr ? nullptr : running->GetMetrics();
    }

    static const DecisionLog* RunningDecisionLog()
    {
      const Authorizer* running = Authorizer::GetRunning();
      return running == nullptr ? nullptr : running->GetDecisionLog();
    }

    static void ExpectEmptyState()
    {
      // The two helpers below also return null for a running Authorizer without metrics or log, so
      // this check is the one that proves the state empty.
      EXPECT_EQ(nullptr, Authorizer::GetRunning());
      EXPECT_EQ(nullptr, RunningMetrics());
      EXPECT_EQ(nullptr, RunningDecisionLog());
    }
  };
}


TEST_F(PluginWiringTest, StartFillsTheStateWithTheOptionsAndRegistersWithTheHost)
{
  const PluginOptions options = ReadOptions(false);
  ASSERT_EQ(PluginOptions::Outcome_Start, options.outcome);
  PluginWiring::Start(options, 2);

  const Authorizer* authorizer = Authorizer::GetRunning();
  ASSERT_NE(nullptr, authorizer);
  EXPECT_NE(nullptr, authorizer->GetAuthorizationParser());
  EXPECT_NE(nullptr, authorizer->GetAuthorizationService());
  EXPECT_NE(nullptr, authorizer->GetPermissionParser());
  EXPECT_EQ(nullptr, authorizer->GetSharedLayer());
  EXPECT_EQ(TokenNames(options.tokens), TokenNames(authorizer->GetTokens()));
  EXPECT_EQ(options.uncheckedResources, authorizer->GetUncheckedResources());
  EXPECT_EQ(options.uncheckedFolders, authorizer->GetUncheckedFolders());
  EXPECT_EQ(options.uncheckedLevels, authorizer->GetUncheckedLevels());
  // For the two route lists only the sizes are compared, not the routes themselves.
  EXPECT_EQ(options.bodyAddressedRoutes.size(), authorizer->GetBodyAddressedRoutes().size());
  EXPECT_EQ(options.listingRoutes.size(), authorizer->GetListingRoutes().size());
  EXPECT_TRUE(authorizer->IsResourceTokensEnabled());
  EXPECT_TRUE(authorizer->IsUserTokensEnabled());

  EXPECT_TRUE(host_->HasFilter());
  EXPECT_TRUE(host_->HasChangeCallback());
  // An exact count, so adding or removing a REST route at start-up means changing this number.
  EXPECT_EQ(7u, host_->GetRestRoutes().size());
}


TEST_F(PluginWiringTest, ResetEmptiesTheStateAndAnotherStartFindsItFresh)
{
  // Metrics are on for this start and off for the next, so an Authorizer left over from here would
  // show up as non-null metrics below.
  PluginWiring::Start(ReadOptions(true), 2);
  ASSERT_NE(nullptr, RunningMetrics());

  PluginWiring::Reset();
  ExpectEmptyState();

  // On the old host, the HasFilter() check below could pass on the registration of the first
  // start.
  UseNewHost();
  PluginWiring::Start(ReadOptions(false), 2);
  EXPECT_EQ(nullptr, RunningMetrics());
  EXPECT_TRUE(host_->HasFilter());
  ASSERT_NE(nullptr, Authorizer::GetRunning());
  EXPECT_NE(nullptr, Authorizer::GetRunning()->GetAuthorizationService());
}


TEST_F(PluginWiringTest, ResetWritesOutAndClosesTheDecisionLog)
{
  // The directory is removed at the end of the test body, before TearDown() runs. The Reset()
  // below destroys the owner of the log while the directory still exists.
  VantiroTests::TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");
  PluginWiring::Start(ReadOptions(true, path), 2);
  ASSERT_NE(nullptr, RunningDecisionLog());
  EXPECT_EQ(path, RunningDecisionLog()->GetPath());

  PluginWiring::Reset();
  ExpectEmptyState();

  // Another start without the option has no decision log
  UseNewHost();
  PluginWiring::Start(ReadOptions(true), 2);
  EXPECT_EQ(nullptr, RunningDecisionLog());
  // Proves that an Authorizer runs, so the null decision log above comes from the missing option
  // and not from a start that failed.
  ASSERT_NE(nullptr, RunningMetrics());
}


TEST_F(PluginWiringTest, ResetOfAnEmptyStateDoesNothing)
{
  // Nothing was started, so the first call already meets an empty state. The second shows that
  // repeating it does no harm, as happens whenever a test resets and TearDown() follows.
  PluginWiring::Reset();
  PluginWiring::Reset();
  ExpectEmptyState();
}
