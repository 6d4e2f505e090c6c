// Decisions as values: Authorizers built by the start-up wiring from options,
// over the in-process test host and a real web service on the loopback, judge
// a table of requests; each gives the expected Decision (outcome, deciding
// step, rule, identity, resources). Two configurations live side by side in
// the process; none of them runs (nothing is registered with the host).

#include "Plugin/Request/AccessLevel.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Boundary/AuditTrail.h"
#include "Plugin/Boundary/DecisionWriter.h"
#include "Plugin/Startup/PluginOptions.h"
#include "Plugin/Startup/PluginWiring.h"
#include "PluginWrapper/VantiroConfiguration.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace VantiroPlugins;
using namespace Methods;

namespace
{
  enum Configuration
  {
    Users,            // profiles and resource tokens (the whole web service), study level checked
    ResourceTokens    // resource tokens only
  };

  typedef std::vector<std::pair<std::string, std::string> > Pairs;

  /** What a test compares of a Decision. */
  struct Expected
  {
    bool granted;
    DecisionReason reason;
    const char* rule;                 // the rule's expression; "" for no rule
    Decision::Identity identity;
    const char* user;                 // "" unless a profile was found
    std::vector<std::string> resources;   // "level id [labels]", as the last parse gave them
  };

  struct DecisionCase
  {
    const char* name;
    Configuration configuration;
    VantiroPluginHttpMethod method;
    const char* uri;
    Pairs headers;
    Pairs arguments;
    Expected expected;
  };

  /** For the logs of failed cases. */
  void PrintTo(const DecisionCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  // The default table's rule of the single-resource routes, as the URI parser writes it
  const char* const RESOURCE_RULE = "^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$";

  std::vector<std::string> Describe(const Decision& decision)
  {
    std::vector<std::string> result;
    for (const AccessedResource& resource : decision.resources)
    {
      std::string labels;
      for (const std::string& label : resource.GetLabels())
      {
        labels += (labels.empty() ? "" : ",") + label;
      }
      result.push_back(EnumerationToString(resource.GetLevel()) + " " + resource.GetVantiroId() +
                       " [" + labels + "]");
    }
    return result;
  }

  class AuthorizerDecisionTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestWebService service_;
    std::map<Configuration, std::unique_ptr<Authorizer> > authorizers_;

    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();
      FillSampleStore(VantiroTests::TestHost::Get().GetStore());

      service_.AddUserProfile("viewer", "viewer", { "view" }, { "cardio" });
      service_.AddUserProfile("admin", "admin", { "all" }, { "*" });
      service_.AddGrantedToken("resource");

      Json::Value users;
      users["UncheckedFolders"] = VantiroTests::Strings({ "/app/" });
      users["CheckedLevel"] = "study";
      authorizers_[Users] = Build(VantiroTests::ServiceSection(service_.GetRootUrl(), users));

      Json::Value resourceTokens;
      resourceTokens["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
      resourceTokens["TokenHttpHeaders"] = VantiroTests::Strings({ "token" });
      authorizers_[ResourceTokens] = Build(resourceTokens);
    }

    static std::unique_ptr<Authorizer> Build(const Json::Value& section)
    {
      const PluginOptions options =
        PluginOptions::Read(VantiroConfiguration(VantiroTests::HostConfigurationValue(section), ""));
      EXPECT_EQ(PluginOptions::Outcome_Start, options.outcome);
      return PluginWiring::BuildAuthorizer(options, PluginWiring::StartParsers(options, 100), 100);
    }

    Decision Decide(const DecisionCase& c)
    {
      std::vector<const char*> headerKeys, headerValues, getKeys, getValues;
      for (const auto& header : c.headers)
      {
        headerKeys.push_back(header.first.c_str());
        headerValues.push_back(header.second.c_str());
      }
      for (const auto& argument : c.arguments)
      {
        getKeys.push_back(argument.first.c_str());
        getValues.push_back(argument.second.c_str());
      }

      const HttpRequestView request(static_cast<uint32_t>(headerKeys.size()), headerKeys.data(),
                                    headerValues.data(), static_cast<uint32_t>(getKeys.size()),
                                    getKeys.data(), getValues.data());
      return authorizers_[c.configuration]->Decide(c.method, c.uri, "10.0.0.1", request);
    }
  };


  const Pairs VIEWER = { { "token", "viewer" } };
  const Pairs ADMIN = { { "token", "admin" } };
  const Pairs RESOURCE = { { "token", "resource" } };
  const Pairs NONE;

  const std::vector<std::string> CARDIO = { "patient aaaa0001 []", "study bbbb0001 [cardio]" };
  const std::vector<std::string> NEURO = { "patient aaaa0001 []", "study bbbb0002 [neuro]" };

  const DecisionCase DECISION_CASES[] = {
    { "DotSegment", Users, GET, "/studies/bbbb0001/../bbbb0002", VIEWER, {},
      { false, DecisionReason_DotSegment, "", Decision::Identity_Unknown, "", {} } },
    { "UncheckedFolder", Users, GET, "/app/explorer.html", NONE, {},
      { true, DecisionReason_UncheckedPath, "", Decision::Identity_Unknown, "", {} } },
    { "UncheckedFolderIsForGetOnly", Users, POST, "/app/explorer.html", NONE, {},
      { false, DecisionReason_ResourceTokens, "", Decision::Identity_Anonymous, "",
        { "system /app/explorer.html []" } } },
    { "ConflictingArgument", Users, GET, "/studies/bbbb0001", VIEWER,
      { { "StudyInstanceUID", "1.2.3.1" }, { "0020000D", "1.2.3.2" } },
      { false, DecisionReason_ConflictingArgument, "", Decision::Identity_Unknown, "", {} } },
    { "InconsistentHierarchy", Users, GET, "/dicom-web/studies/1.2.3.2/series/1.2.3.1.1", VIEWER, {},
      { false, DecisionReason_InconsistentHierarchy, "", Decision::Identity_ResourceToken, "", {} } },
    { "LabelGranted", Users, GET, "/studies/bbbb0001", VIEWER, {},
      { true, DecisionReason_Labels, RESOURCE_RULE, Decision::Identity_User, "viewer", CARDIO } },
    { "CollapsedSlashesJudged", Users, GET, "//studies//bbbb0001", VIEWER, {},
      { true, DecisionReason_Labels, RESOURCE_RULE, Decision::Identity_User, "viewer", CARDIO } },
    { "LabelRefused", Users, GET, "/studies/bbbb0002", VIEWER, {},
      { false, DecisionReason_Labels, RESOURCE_RULE, Decision::Identity_User, "viewer", NEURO } },
    { "LabelOfTheParentStudy", Users, GET, "/series/cccc0001", VIEWER, {},
      { true, DecisionReason_Labels, RESOURCE_RULE, Decision::Identity_User, "viewer",
        { "patient aaaa0001 []", "study bbbb0001 [cardio]", "series cccc0001 []" } } },
    { "AllLabels", Users, GET, "/studies/bbbb0002", ADMIN, {},
      { true, DecisionReason_Labels, RESOURCE_RULE, Decision::Identity_User, "admin", {} } },
    { "BareListForLabels", Users, GET, "/studies", VIEWER, {},
      { false, DecisionReason_ListOfResources, "^/(patients|studies|series|instances)(|/)",
        Decision::Identity_User, "viewer", {} } },
    { "BodyAddressedRoute", Users, POST, "/tools/lookup", VIEWER, {},
      { false, DecisionReason_BodyAddressedRoute, "^/tools/lookup$", Decision::Identity_User, "viewer", {} } },
    { "AnonymousFallsToResourceTokens", Users, GET, "/studies/bbbb0001", NONE, {},
      { false, DecisionReason_ResourceTokens, RESOURCE_RULE, Decision::Identity_Anonymous, "", CARDIO } },
    { "ResourceTokenWithoutProfile", Users, GET, "/studies/bbbb0001", RESOURCE, {},
      { true, DecisionReason_ResourceTokens, RESOURCE_RULE, Decision::Identity_ResourceToken, "", CARDIO } },
    { "PermissionMissingFallsToResourceTokens", Users, DELETE, "/studies/bbbb0001", VIEWER, {},
      { false, DecisionReason_ResourceTokens, "^/(patients|studies|series|instances)/([a-f0-9-]+)$",
        Decision::Identity_User, "viewer", CARDIO } },
    { "ResourceTokensAlone", ResourceTokens, GET, "/studies/bbbb0002", RESOURCE, {},
      { true, DecisionReason_ResourceTokens, "", Decision::Identity_ResourceToken, "", NEURO } },
    { "ResourceTokensAloneRefuseAnUnknownToken", ResourceTokens, GET, "/studies/bbbb0002", VIEWER, {},
      { false, DecisionReason_ResourceTokens, "", Decision::Identity_ResourceToken, "", NEURO } },
    { "ResourceTokensAloneOnASystemPath", ResourceTokens, GET, "/tools/metrics", RESOURCE, {},
      { true, DecisionReason_ResourceTokens, "", Decision::Identity_ResourceToken, "", { "system /tools/metrics []" } } },
    { "NoPath", Users, GET, nullptr, VIEWER, {},
      { false, DecisionReason_Error, "", Decision::Identity_Unknown, "", {} } },
  };


  class DecisionTableTest : public AuthorizerDecisionTest,
                            public ::testing::WithParamInterface<DecisionCase>
  {
  };
}


TEST_P(DecisionTableTest, GivesTheExpectedDecision)
{
  const DecisionCase& c = GetParam();
  const Decision decision = Decide(c);
  const Expected& expected = c.expected;

  EXPECT_EQ(expected.granted, decision.granted);
  EXPECT_EQ(std::string(DecisionReasonToString(expected.reason)), DecisionReasonToString(decision.reason));
  EXPECT_EQ(expected.rule[0] != '\0', decision.hasRule);
  EXPECT_EQ(expected.rule, decision.rulePattern);
  EXPECT_EQ(expected.identity, decision.GetIdentity());
  EXPECT_EQ(expected.user, decision.user);
  EXPECT_EQ(expected.resources, Describe(decision));
  EXPECT_EQ(decision.reason == DecisionReason_Error, decision.failed);
  EXPECT_TRUE(decision.recorded);
  EXPECT_TRUE(decision.nested.empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, DecisionTableTest, ::testing::ValuesIn(DECISION_CASES),
  [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });


TEST_F(AuthorizerDecisionTest, ADecisionCarriesItsLinesAndStepsInOrderAndLogsNothingItself)
{
  VantiroTests::TestHost::Get().GetHost().ClearLogs();
  const Decision decision = Decide({ "", Users, GET, "/studies/bbbb0002", VIEWER, {}, {} });

  const std::string permission = "Testing whether user has the required permissions 'all|view' based on the HTTP "
    "header 'token' required to match '" + std::string(RESOURCE_RULE) + "'";
  const std::string label = "Testing whether access to study \"bbbb0002\" is allowed wrt Labels for User 'viewer'";
  const std::string labels = "Testing whether user has the authorized_labels to access '/studies/bbbb0002' based "
    "on the HTTP header 'token'";

  std::vector<std::string> lines;
  for (const Decision::Line& line : decision.lines)
  {
    EXPECT_EQ(Vantiro::Logging::LogLevel_INFO, line.level);
    EXPECT_STRNE("", line.file);
    EXPECT_LT(0, line.line);
    lines.push_back(line.text + line.suffix);
  }
  EXPECT_EQ(std::vector<std::string>({ permission + " -> granted", label + " -> not granted, no authorized labels",
                                       labels + " -> not granted" }), lines);

  std::vector<std::string> steps;
  for (const Decision::Step& step : decision.steps)
  {
    steps.push_back(std::string(DecisionReasonToString(step.reason)) + ": " + step.text + step.suffix);
  }
  EXPECT_EQ(std::vector<std::string>({ "user_permission: " + permission + " -> granted",
                                       "labels: " + label + " -> not granted, no authorized labels",
                                       "labels: " + labels + " -> not granted" }), steps);
  EXPECT_EQ("all|view", decision.rulePermissions);

  // The boundary writes the lines, not the Authorizer
  EXPECT_EQ(0u, VantiroTests::CountLinesContaining(VantiroTests::TestHost::Get().GetHost(), VantiroTests::LEVEL_INFO,
                                                   "Testing whether"));
}


namespace
{
  struct TokenCreationCase
  {
    const char* name;
    Configuration configuration;
    Pairs headers;
    std::vector<std::string> vantiroIds;   // the listed resources, by host identifier
    bool allowed;
    const char* refused;                   // the resource refused, as the answer names it
    const char* user;
    size_t nested;                         // the GETs judged as the filter would
  };

  const TokenCreationCase TOKEN_CREATION_CASES[] = {
    { "LabelOfEachResource", Users, VIEWER, { "bbbb0001", "cccc0001" }, true, "", "viewer", 0 },
    { "ALabelMissing", Users, VIEWER, { "bbbb0001", "bbbb0002" }, false, "\"bbbb0002\"", "viewer", 0 },
    { "AllLabels", Users, ADMIN, { "bbbb0002" }, true, "", "admin", 0 },
    { "UnknownResource", Users, VIEWER, { "bbbb9999" }, false, "\"bbbb9999\"", "viewer", 0 },
    { "WithoutProfileEachGetIsJudged", Users, RESOURCE, { "bbbb0001", "bbbb0002" }, true, "", "", 2 },
    { "WithoutTokenTheFirstRefusedGetEnds", Users, NONE, { "bbbb0001", "bbbb0002" }, false, "\"bbbb0001\"", "", 1 },
    { "ResourceTokensAlone", ResourceTokens, RESOURCE, { "bbbb0002" }, true, "", "", 1 },
  };

  class TokenCreationTableTest : public AuthorizerDecisionTest,
                                 public ::testing::WithParamInterface<TokenCreationCase>
  {
  };
}


TEST_P(TokenCreationTableTest, AllowsWhatAGetOfEachResourceWouldServe)
{
  const TokenCreationCase& c = GetParam();

  std::vector<const char*> keys, values;
  for (const auto& header : c.headers)
  {
    keys.push_back(header.first.c_str());
    values.push_back(header.second.c_str());
  }
  const HttpRequestView request(static_cast<uint32_t>(keys.size()), keys.data(), values.data(), 0, nullptr, nullptr);

  std::list<IAuthorizationService::VantiroResource> resources;
  for (const std::string& id : c.vantiroIds)
  {
    IAuthorizationService::VantiroResource resource;
    resource.vantiroId = id;
    resources.push_back(resource);
  }

  Decision decision;
  EXPECT_EQ(c.allowed, authorizers_[c.configuration]->DecideTokenCreation(decision, resources, request));
  EXPECT_EQ(c.allowed, decision.granted);
  EXPECT_EQ(c.refused, decision.refusedResource);
  EXPECT_EQ(c.user, decision.user);
  ASSERT_EQ(c.nested, decision.nested.size());

  // Each nested decision is that of a GET of the resource's route, with its own outcome
  for (size_t i = 0; i < decision.nested.size(); i++)
  {
    EXPECT_EQ(GET, decision.nested[i].method);
    EXPECT_EQ("/studies/" + c.vantiroIds[i], decision.nested[i].uri);
    EXPECT_EQ(c.allowed || i + 1 < decision.nested.size(), decision.nested[i].granted);
  }
}

INSTANTIATE_TEST_SUITE_P(Resources, TokenCreationTableTest, ::testing::ValuesIn(TOKEN_CREATION_CASES),
  [](const ::testing::TestParamInfo<TokenCreationCase>& info) { return std::string(info.param.name); });


TEST_F(AuthorizerDecisionTest, TheBoundaryGivesTheHostTheDecisionsLinesWithTheirPlaceInTheSources)
{
  const char* keys[] = { "token" };
  const char* values[] = { "viewer" };
  const HttpRequestView request(1, keys, values, 0, nullptr, nullptr);

  for (const char* uri : { "/studies/bbbb0001", "/studies/bbbb0002" })
  {
    const Decision decision = authorizers_[Users]->Decide(GET, uri, "10.0.0.1", request);
    ASSERT_FALSE(decision.lines.empty());

    VantiroTests::TestHost::Get().GetHost().ClearLogs();
    EXPECT_EQ(decision.granted ? 1 : 0, DecisionWriter::WriteFilterDecision(*authorizers_[Users], decision, request));

    std::vector<HostStandIn::LogLine> written;
    for (const HostStandIn::LogLine& line : VantiroTests::TestHost::Get().GetHost().GetLogs())
    {
      if (line.message.compare(0, 15, "Testing whether") == 0)
      {
        written.push_back(line);
      }
    }

    ASSERT_EQ(decision.lines.size(), written.size()) << uri;
    for (size_t i = 0; i < written.size(); i++)
    {
      EXPECT_EQ(VantiroTests::LEVEL_INFO, written[i].level);
      EXPECT_EQ(decision.lines[i].text + decision.lines[i].suffix, written[i].message);
      EXPECT_EQ(decision.lines[i].file, written[i].file);
      EXPECT_EQ(static_cast<uint32_t>(decision.lines[i].line), written[i].line);
    }
  }

  // An error is written at its level, and refuses
  Decision failed;
  failed.uri = "/studies/bbbb0001";
  failed.Fail(DECISION_HERE, "the cache is gone");
  VantiroTests::TestHost::Get().GetHost().ClearLogs();
  EXPECT_EQ(0, DecisionWriter::WriteFilterDecision(*authorizers_[Users], failed, request));
  EXPECT_EQ(std::vector<std::string>({ "the cache is gone" }),
            VantiroTests::TestHost::Get().GetHost().GetLogMessages(VantiroTests::LEVEL_ERROR));
}


namespace
{
  uint64_t CountInText(const std::string& text, const std::string& name)
  {
    const size_t at = text.find(name + " ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 1));
  }
}


// Two Authorizers, each with its own metrics and decision log, decide in turns
// in one process: each decision and each web-service exchange is counted, and
// each decision logged, by the one that made it only, and a route's line takes
// nothing from the other's filter line.
TEST_F(AuthorizerDecisionTest, TwoAuthorizersKeepTheirOwnMetricsAndDecisionLogs)
{
  VantiroTests::TemporaryDirectory directory;
  const std::string pathOfUsers = directory.GetFile("users.log");
  const std::string pathOfTokens = directory.GetFile("tokens.log");

  Json::Value users;
  users["CheckedLevel"] = "study";
  users["DecisionLog"]["Path"] = pathOfUsers;
  users["Metrics"]["Enabled"] = true;
  std::unique_ptr<Authorizer> withUsers = Build(VantiroTests::ServiceSection(service_.GetRootUrl(), users));

  Json::Value tokens;
  tokens["WebServiceTokenValidationUrl"] = service_.GetTokenValidationUrl();
  tokens["TokenHttpHeaders"] = VantiroTests::Strings({ "token" });
  tokens["DecisionLog"]["Path"] = pathOfTokens;
  tokens["Metrics"]["Enabled"] = true;
  std::unique_ptr<Authorizer> withTokens = Build(tokens);

  ASSERT_NE(nullptr, withUsers->GetMetrics());
  ASSERT_NE(nullptr, withTokens->GetMetrics());
  ASSERT_NE(withUsers->GetMetrics(), withTokens->GetMetrics());

  const char* keys[] = { "token" };
  const char* viewer[] = { "viewer" };
  const char* resource[] = { "resource" };
  const HttpRequestView asViewer(1, keys, viewer, 0, nullptr, nullptr);
  const HttpRequestView withResourceToken(1, keys, resource, 0, nullptr, nullptr);

  for (int i = 0; i < 3; i++)
  {
    DecisionWriter::WriteFilterDecision(*withUsers, withUsers->Decide(GET, "/studies/bbbb0001", "10.0.0.1", asViewer),
                                        asViewer);
    DecisionWriter::WriteFilterDecision(*withTokens,
                                        withTokens->Decide(GET, "/studies/bbbb0002", "10.0.0.2", withResourceToken),
                                        withResourceToken);
  }
  DecisionWriter::WriteFilterDecision(*withUsers, withUsers->Decide(GET, "/studies/bbbb0002", "10.0.0.1", asViewer),
                                      asViewer);

  // A route call of the other Authorizer on the path of the last filter line
  VantiroPluginHttpRequest request = {};
  AuditTrail::RouteRecord route = AuditTrail(*withTokens).OpenRouteCall("/studies/bbbb0002", &request);
  ASSERT_TRUE(route.record);
  EXPECT_EQ("", route.record->client);
  EXPECT_EQ(0u, route.record->number);
  EXPECT_FALSE(route.record->hasUser);
  AuditTrail(*withTokens).FinishRouteCall(route, Decision());

  std::string metricsOfUsers, metricsOfTokens;
  withUsers->GetMetrics()->Format(metricsOfUsers);
  withTokens->GetMetrics()->Format(metricsOfTokens);
  const std::string granted = "vantiro_authorization_decisions_total{outcome=\"granted\",reason=\"labels\"}";
  const std::string refused = "vantiro_authorization_decisions_total{outcome=\"refused\",reason=\"labels\"}";
  const std::string byToken = "vantiro_authorization_decisions_total{outcome=\"granted\",reason=\"resource_tokens\"}";
  EXPECT_EQ(3u, CountInText(metricsOfUsers, granted));
  EXPECT_EQ(1u, CountInText(metricsOfUsers, refused));
  EXPECT_EQ(0u, CountInText(metricsOfUsers, byToken));
  EXPECT_EQ(0u, CountInText(metricsOfTokens, granted));
  EXPECT_EQ(0u, CountInText(metricsOfTokens, refused));
  EXPECT_EQ(3u, CountInText(metricsOfTokens, byToken));
  EXPECT_EQ(1u, CountInText(metricsOfUsers, "vantiro_authorization_web_service_exchanges_total{kind=\"user_profile\",outcome=\"success\"}")) << metricsOfUsers;
  EXPECT_EQ(0u, CountInText(metricsOfTokens, "vantiro_authorization_web_service_exchanges_total{kind=\"user_profile\",outcome=\"success\"}"));
  const std::string validated = "vantiro_authorization_web_service_exchanges_total{kind=\"token_validation\",outcome=\"success\"}";
  EXPECT_EQ(0u, CountInText(metricsOfUsers, validated));
  EXPECT_LT(0u, CountInText(metricsOfTokens, validated));

  withUsers.reset();    // each writes out its own log
  withTokens.reset();

  const std::vector<std::string> linesOfUsers = VantiroTests::TemporaryDirectory::ReadLines(pathOfUsers);
  const std::vector<std::string> linesOfTokens = VantiroTests::TemporaryDirectory::ReadLines(pathOfTokens);
  ASSERT_EQ(4u, linesOfUsers.size());
  ASSERT_EQ(4u, linesOfTokens.size());
  for (size_t i = 0; i < linesOfUsers.size(); i++)
  {
    const Json::Value line = VantiroTests::ParseJson(linesOfUsers[i]);
    EXPECT_EQ("10.0.0.1", line["client"].asString());
    EXPECT_EQ("viewer", line["user"].asString());
    EXPECT_EQ(i + 1, line["request"].asUInt64());
  }
  for (size_t i = 0; i < 3; i++)
  {
    const Json::Value line = VantiroTests::ParseJson(linesOfTokens[i]);
    EXPECT_EQ("10.0.0.2", line["client"].asString());
    EXPECT_EQ("resource token", line["user"].asString());
    EXPECT_EQ(i + 1, line["request"].asUInt64());
  }
  EXPECT_EQ("route", VantiroTests::ParseJson(linesOfTokens[3])["kind"].asString());
}
