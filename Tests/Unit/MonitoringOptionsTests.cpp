// The options of the decision log's audit members: a value that cannot be what the site meant
// refuses the start-up naming the option; the key of the fingerprints comes from the options.

#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Startup/MonitoringOptions.h"
#include "Framework/VantiroException.h"
#include "PluginWrapper/VantiroConfiguration.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <string>

using VantiroPlugins::Authorizer;
using VantiroPlugins::MonitoringOptions;
using VantiroPlugins::VantiroConfiguration;

namespace
{
  class MonitoringOptionsTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();   // the host that the errors are logged to
    }
  };

  MonitoringOptions ReadLog(const std::string& members)
  {
    const Json::Value section = VantiroTests::ParseJson(R"({"DecisionLog": {"Path": "/tmp/d.log", )" + members + "}}");
    return MonitoringOptions::Read(VantiroConfiguration(section, "Authorization"));
  }

  struct BadOption
  {
    const char* members;
    const char* option;
  };

  const BadOption BAD_OPTIONS[] = {
    { R"("FingerprintSecret": "too short")", "Authorization.DecisionLog.FingerprintSecret" },
    { R"("FingerprintSecret": 1234567890123456789)", "Authorization.DecisionLog.FingerprintSecret" },
    { R"("TrustedProxies": "10.0.0.1")", "Authorization.DecisionLog.TrustedProxies" },
    { R"("TrustedProxies": [ "10.0.0.1", 7 ])", "Authorization.DecisionLog.TrustedProxies" },
    { R"("TrustedProxies": [ "proxy.example.org" ])", "Authorization.DecisionLog.TrustedProxies" },
    { R"("LogMonitoring": "yes")", "Authorization.DecisionLog.LogMonitoring" },
  };

  /** The fingerprint of one value under the key that the options give, over sharedSecret. */
  std::string Fingerprint(const MonitoringOptions& options, const std::string& sharedSecret)
  {
    VantiroTests::TemporaryDirectory directory;
    MonitoringOptions inDirectory = options;
    inDirectory.decisionLogPath = directory.GetFile("d.log");
    Authorizer::Parts parts;
    inDirectory.Apply(parts, sharedSecret);
    return Authorizer(std::move(parts)).GetTokenFingerprint("a link's token");
  }
}


TEST_F(MonitoringOptionsTest, AnAuditOptionThatCannotBeMeantNamesTheOption)
{
  for (const BadOption& c : BAD_OPTIONS)
  {
    try
    {
      ReadLog(c.members);
      ADD_FAILURE() << c.members << " is accepted";
    }
    catch (const Vantiro::VantiroException& e)
    {
      EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, e.GetErrorCode()) << c.members;
      EXPECT_NE(std::string::npos, std::string(e.GetDetails()).find(std::string("\"") + c.option + "\""))
        << c.members << ": " << e.GetDetails();
    }
  }

  const MonitoringOptions options = ReadLog(R"("TrustedProxies": ["10.0.0.0/8", "::1"], "LogMonitoring": true)");
  EXPECT_EQ(2u, options.trustedProxies.size());
  EXPECT_TRUE(options.logMonitoring);
  EXPECT_FALSE(ReadLog(R"("QueueSize": 5)").logMonitoring);
}


// The configured key wins; without it the shared layer's secret gives one key to every server that
// shares it (and not the secret itself); without either each start draws its own.
TEST_F(MonitoringOptionsTest, TheKeyOfTheFingerprintsIsConfiguredSharedOrOfThisStart)
{
  const MonitoringOptions configured = ReadLog(R"("FingerprintSecret": "a key of sixteen or more")");
  const MonitoringOptions unconfigured = ReadLog(R"("QueueSize": 5)");
  const std::string shared = "the secret of the shared layer";

  const std::string withKey = Fingerprint(configured, "");
  EXPECT_EQ(64u, withKey.size());
  EXPECT_EQ(withKey, Fingerprint(configured, shared));
  EXPECT_EQ(withKey, Fingerprint(configured, "another secret of a shared layer"));

  const std::string fromShared = Fingerprint(unconfigured, shared);
  EXPECT_EQ(fromShared, Fingerprint(unconfigured, shared));
  EXPECT_NE(fromShared, Fingerprint(unconfigured, "another secret of a shared layer"));
  EXPECT_NE(fromShared, withKey);
  EXPECT_NE(fromShared, Fingerprint(ReadLog(std::string(R"("FingerprintSecret": ")") + shared + "\""), ""));

  EXPECT_NE(Fingerprint(unconfigured, ""), Fingerprint(unconfigured, ""));

  MonitoringOptions noLog;
  EXPECT_EQ("", Fingerprint(noLog, shared));   // nothing to write them to
}
