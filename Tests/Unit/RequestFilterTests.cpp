// The pieces of the filter that the routes reuse, over a fake authorization
// service that records what it is asked.

#include "Plugin/Decision/AccessChecks.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Decision/PermissionParser.h"
#include "Plugin/Startup/PluginWiring.h"
#include "Plugin/Boundary/RequestFilter.h"
#include "Framework/VantiroException.h"
#include "Tests/Support/ForwardingParser.h"
#include "Tests/Support/ForwardingService.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace VantiroPlugins;

namespace
{
  /** What the fakes below share: a service with user profiles and token validation, and no anonymous
   *  profile, token creation, token decoding or roles. */
  class FilterServiceBase : public IAuthorizationService
  {
  public:
    bool GetAnonymousUserProfile(unsigned int&, UserProfile&) override { return false; }
    bool CreateToken(CreatedToken&, const std::string&, const std::string&, const std::list<VantiroResource>&,
                     const std::string&, const uint64_t&) override { return false; }
    bool DecodeToken(DecodedToken&, const std::string&, const std::string&) override { return false; }
    bool HasUserProfile() const override { return true; }
    bool HasCreateToken() const override { return false; }
    bool HasTokenValidation() const override { return true; }
    bool GetSettingsRoles(Json::Value&) override { return false; }
    bool UpdateSettingsRoles(Json::Value&, const Json::Value&) override { return false; }
  };


  // Knows a token by its value alone: one set answers both for user profiles and for access to
  // resources. The recorded values keep the order of the calls, so a test sees what was asked and
  // also where the asking stopped.
  class RecordingService : public FilterServiceBase
  {
  public:
    std::set<std::string> knownValues;    // token values with a profile, and granted resource tokens
    std::vector<std::string> askedValues; // one entry per IsGranted / GetUserProfile call
    unsigned int anonymousCalls = 0;

    bool IsGranted(unsigned int& validity, VantiroPluginHttpMethod, const AccessedResource&,
                   const Token&, const std::string& tokenValue) override
    {
      // The caller must hand in a zeroed counter. The check sits in the fake, so a test that
      // reaches this call verifies it without further code.
      EXPECT_EQ(0u, validity);
      // Recorded before the lookup, so refused values are listed too.
      askedValues.push_back(tokenValue);
      return knownValues.count(tokenValue) > 0;
    }

    bool IsGrantedToAnonymousUser(unsigned int& validity, VantiroPluginHttpMethod, const AccessedResource&) override
    {
      EXPECT_EQ(0u, validity);
      anonymousCalls++;
      return false;
    }

    bool GetUserProfile(unsigned int& validity, UserProfile& profile, const Token& token,
                        const std::string& tokenValue) override
    {
      EXPECT_EQ(0u, validity);
      askedValues.push_back(tokenValue);
      if (knownValues.count(tokenValue) == 0)
      {
        // Returns before a field is written, so a failed lookup leaves the caller's profile as it
        // was.
        return false;
      }
      profile.name = "user of " + tokenValue;
      profile.permissions = { "view" };
      profile.authorizedLabels = { "cardio" };
      // Type and key are taken from the token asked about, which lets a test tell which configured
      // token supplied the profile.
      profile.tokenType = token.GetType();
      profile.tokenKey = token.GetKey();
      profile.tokenValue = tokenValue;
      return true;
    }

    // Permissions are refused throughout: the tests on this fixture call the profile, resource and
    // label checks directly and need no permission to be granted.
    bool HasUserPermission(unsigned int&, const std::set<std::string>&, const UserProfile&) override { return false; }
    bool HasAnonymousUserPermission(unsigned int&, const std::set<std::string>&) override { return false; }
  };


  // Calls the building blocks of the filter directly, with no running Authorizer. Each helper
  // builds a new Authorizer from the fields, so a test may change tokens_ or uncheckedLevels_
  // between two calls and the next call sees the change.
  class RequestFilterTest : public ::testing::Test
  {
  protected:
    std::unique_ptr<RecordingService> service_;
    std::set<Token> tokens_;
    std::set<AccessLevel> uncheckedLevels_;
    std::unique_ptr<Authorizer> authorizer_;
    // Passed to each helper call and not cleared between them, so what one call writes is still
    // there at the next. A new fixture object per test gives a new Decision.
    Decision decision_;

    void SetUp() override
    {
      service_.reset(new RecordingService);
    }

    /** An Authorizer of the configuration as it is now, over the fixture's service. */
    const Authorizer& Build()
    {
      Authorizer::Parts parts;
      // The service is wrapped, not moved in, so the fixture can still read its records after the
      // Authorizer is replaced.
      parts.authorizationService.reset(new VantiroTests::ForwardingService(*service_));
      parts.tokens = tokens_;
      parts.uncheckedLevels = uncheckedLevels_;
      // Destroys the Authorizer of the previous call: a reference returned by an earlier Build()
      // is dead from here on.
      authorizer_.reset(new Authorizer(std::move(parts)));
      return *authorizer_;
    }

    bool GetUserProfile(IAuthorizationService::UserProfile& profile, const HttpRequestView& request)
    {
      return Build().GetUserProfile(decision_, profile, request);
    }

    bool IsResourceAccessGranted(const std::vector<TokenAndValue>& tokens, const AccessedResource& access)
    {
      return AccessChecks::IsResourceAccessGranted(Build(), decision_, tokens, VantiroPluginHttpMethod_Get, access);
    }

    bool HasAuthorizedLabelsForResource(bool& granted, const AccessedResource::List& resources,
                                        const IAuthorizationService::UserProfile& profile)
    {
      return AccessChecks::HasAuthorizedLabelsForResource(Build(), decision_, granted, resources, profile);
    }
  };


  struct Request
  {
    std::vector<const char*> headerKeys, headerValues, getKeys, getValues;
    // Zeroed, so the fields that Get() does not set are null or 0.
    VantiroPluginHttpRequest record = {};

    // The record borrows the buffers of the vectors. Get() therefore has to run after their last
    // change, and the Request has to outlive any use of the record. The counts come from the key
    // vectors alone, so each value vector needs as many entries as its keys.
    const VantiroPluginHttpRequest* Get()
    {
      record.method = VantiroPluginHttpMethod_Get;
      record.headersCount = static_cast<uint32_t>(headerKeys.size());
      record.headersKeys = headerKeys.data();
      record.headersValues = headerValues.data();
      record.getCount = static_cast<uint32_t>(getKeys.size());
      record.getKeys = getKeys.data();
      record.getValues = getValues.data();
      return &record;
    }
  };


  // PATIENT has no label and STUDY has two; the label tests rely on that difference.
  const AccessedResource PATIENT(AccessLevel_Patient, "aaaa0001", "P1", {});
  const AccessedResource STUDY(AccessLevel_Study, "bbbb0001", "1.2.3", { "cardio", "neuro" });
}


TEST_F(RequestFilterTest, TheProfileComesFromTheFirstConfiguredTokenThatTheServiceKnows)
{
  // tokens_ is a std::set, so the order of asking cannot depend on the order of these two
  // insertions.
  tokens_.insert(Token(TokenType_HttpHeader, "Authorization"));
  tokens_.insert(Token(TokenType_GetArgument, "token"));
  service_->knownValues = { "good" };

  Request request;
  // The case differs from the configured "Authorization", yet the value is expected to be asked:
  // header names match without regard to case. The value goes to the service whole, with its
  // "Bearer " prefix.
  request.headerKeys = { "AUTHORIZATION" };
  request.headerValues = { "Bearer unknown" };
  request.getKeys = { "token" };
  request.getValues = { "good" };

  IAuthorizationService::UserProfile profile;
  ASSERT_TRUE(GetUserProfile(profile, HttpRequestView(*request.Get())));
  EXPECT_EQ("user of good", decision_.user);
  // The header is asked first and is unknown, so the search goes on to the GET argument, which
  // supplies the profile.
  EXPECT_EQ(std::vector<std::string>({ "Bearer unknown", "good" }), service_->askedValues);
  EXPECT_EQ("user of good", profile.name);
  EXPECT_EQ(std::set<std::string>({ "view" }), profile.permissions);
  EXPECT_EQ(std::set<std::string>({ "cardio" }), profile.authorizedLabels);
  EXPECT_EQ(TokenType_GetArgument, profile.tokenType);
  EXPECT_EQ("token", profile.tokenKey);
  EXPECT_EQ("good", profile.tokenValue);
}


TEST_F(RequestFilterTest, WithoutAKnownTokenTheProfileIsUntouched)
{
  tokens_.insert(Token(TokenType_GetArgument, "token"));
  service_->knownValues = { "good" };

  Request request;
  request.getKeys = { "Token" };  // GET arguments keep their case
  request.getValues = { "good" };

  IAuthorizationService::UserProfile profile;
  // A marker that a write to the profile would replace.
  profile.name = "untouched";
  EXPECT_FALSE(GetUserProfile(profile, HttpRequestView(*request.Get())));
  EXPECT_EQ("untouched", profile.name);
  EXPECT_FALSE(decision_.hasUser);
  // "Token" does not match the configured "token", so the false above comes from a token that was
  // not found and not from a refusal by the service.
  EXPECT_TRUE(service_->askedValues.empty());

  // With no token configured there is nothing to look for in the request, and the result is again
  // false.
  tokens_.clear();
  EXPECT_FALSE(GetUserProfile(profile, HttpRequestView(*request.Get())));
}


TEST_F(RequestFilterTest, AResourceIsGrantedByTheFirstGrantingToken)
{
  const std::vector<TokenAndValue> tokens = {
    TokenAndValue(Token(TokenType_HttpHeader, "a"), "refused"),
    TokenAndValue(Token(TokenType_HttpHeader, "b"), "granted"),
    TokenAndValue(Token(TokenType_HttpHeader, "c"), "never-asked"),
  };
  // "never-asked" would be granted if it were asked, so its absence from the recorded values shows
  // that the search ends at the first grant, after "refused" and "granted".
  service_->knownValues = { "granted", "never-asked" };

  EXPECT_TRUE(IsResourceAccessGranted(tokens, STUDY));
  EXPECT_EQ(std::vector<std::string>({ "refused", "granted" }), service_->askedValues);

  // Without tokens, the anonymous user is asked
  EXPECT_FALSE(IsResourceAccessGranted({}, STUDY));
  EXPECT_EQ(1u, service_->anonymousCalls);

  // An unchecked level is refused without asking
  uncheckedLevels_.insert(AccessLevel_Study);
  // Emptied because the first call above left two values in it. The same tokens were granted for
  // STUDY then, so only the unchecked level can explain the refusal that follows.
  service_->askedValues.clear();
  EXPECT_FALSE(IsResourceAccessGranted(tokens, STUDY));
  EXPECT_TRUE(service_->askedValues.empty());
}


TEST_F(RequestFilterTest, LabelsAreTestedOnTheFirstResourceOfACheckedLevel)
{
  IAuthorizationService::UserProfile profile;
  profile.authorizedLabels = { "neuro" };

  // Starts as true, so the false expected below must have been written by the call. The return
  // value tells whether a label test was made, and granted tells how it ended.
  bool granted = true;
  EXPECT_TRUE(HasAuthorizedLabelsForResource(granted, { PATIENT, STUDY }, profile));
  EXPECT_FALSE(granted);  // the patient has no label

  uncheckedLevels_.insert(AccessLevel_Patient);
  // PATIENT is now passed over and STUDY is tested: its "neuro" is among the authorized labels.
  // granted was false before the call, so the true is written here.
  EXPECT_TRUE(HasAuthorizedLabelsForResource(granted, { PATIENT, STUDY }, profile));
  EXPECT_TRUE(granted);

  // Nothing of a checked level, at or below the resources named, or nothing at all: no test made
  // (a patient alone with its studies checked is judged by its studies, which the URI parser lists)
  uncheckedLevels_ = { AccessLevel_Patient, AccessLevel_Study, AccessLevel_Series, AccessLevel_Instance };
  // Seeded with true again, to see what the calls that make no test do to it.
  granted = true;
  EXPECT_FALSE(HasAuthorizedLabelsForResource(granted, { PATIENT }, profile));
  EXPECT_FALSE(HasAuthorizedLabelsForResource(granted, { PATIENT, STUDY }, profile));
  // No test was made, yet the seeded true is gone: an earlier grant does not survive in the
  // variable.
  EXPECT_FALSE(granted);
  EXPECT_FALSE(HasAuthorizedLabelsForResource(granted, {}, profile));

  // "*" grants everything, even an empty list
  profile.authorizedLabels = { "*" };
  // All four levels are still unchecked and the list is empty, so the wildcard has to be looked at
  // before the resources are.
  EXPECT_TRUE(HasAuthorizedLabelsForResource(granted, {}, profile));
  EXPECT_TRUE(granted);
}



// The whole decision of FilterHttpRequests, over a scripted URI parser and a
// service that dirties every validity counter it is handed.
namespace
{
  // Ignores the URI and its arguments, and answers from fields that are read at each call, so a
  // test can change the outcome between two requests. A call throws, returns false or adds the
  // scripted resources.
  class ScriptedParser : public IAuthorizationParser
  {
  public:
    // One value for each kind of exception that the filter must stop: the framework's own, another
    // std::exception, and something that is no exception class.
    enum Failure
    {
      Failure_None,
      Failure_Vantiro,
      Failure_Runtime,
      Failure_Other
    };

    AccessedResource::List resources;
    bool parses = true;
    Failure failure = Failure_None;

    void Invalidate(Vantiro::ResourceType, const std::string&) override {}
    void NoteLabelChange(Vantiro::ResourceType, const std::string&) override {}
    void NoteLabelChangeOfAll() override {}

    bool Parse(AccessedResource::List& target, const std::string&,
               const std::map<std::string, std::string>&) override
    {
      // Looked at before parses, so a chosen failure throws whatever parses says.
      switch (failure)
      {
        case Failure_Vantiro:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_UnknownResource);
        case Failure_Runtime:
          throw std::runtime_error("regular expression stack exhausted");
        case Failure_Other:
          // An int derives from no exception class, so only a catch-all handler can stop it.
          throw 42;
        default:
          break;
      }

      if (!parses)
      {
        return false;
      }

      // Appends, so entries already in the target stay ahead of the scripted ones.
      target.insert(target.end(), resources.begin(), resources.end());
      return true;
    }

    bool IsListOfResources(const std::string& uri) const override
    {
      // regex_match() needs the whole URI to match: "/studies" and "/studies/" are lists,
      // "/studies/cccc0001" is not.
      return boost::regex_match(uri, boost::regex("^/(patients|studies|series|instances)(|/)$"));
    }

    void GetSingleResourcePatterns(std::vector<boost::regex>&) const override {}
    void AddDicomStudy(AccessedResource::List&, const std::string&) override {}
    bool IsSearchOfResources(const std::string&) const override { return false; }
    bool IsHierarchyConsistent(const std::string&, const std::map<std::string, std::string>&) override { return true; }
    void AddChildren(AccessedResource::List&, const AccessedResource&) override {}
  };


  // Leaves each counter non-zero after checking that it came in as 0, so a counter shared by two
  // service calls without a reset fails at the second. Profiles are found by token value and
  // grants by resource id; the token's own type and key play no part.
  class DirtyingService : public FilterServiceBase
  {
  private:
    static void Use(unsigned int& validity)
    {
      EXPECT_EQ(0u, validity);  // the filter starts every call from 0...
      validity = 1234;          // ... whatever the previous call left
    }

    // One permission in common is enough: { "view" } against { "upload" } gives false. An empty
    // required set is granted to everyone, even a user who holds nothing.
    static bool AnyOf(const std::set<std::string>& required, const std::set<std::string>& held)
    {
      if (required.empty())
      {
        return true;
      }
      for (const std::string& permission : required)
      {
        if (held.count(permission) > 0)
        {
          return true;
        }
      }
      return false;
    }

  public:
    std::map<std::string, UserProfile> profiles;  // by token value
    std::set<std::string> grantedIds;              // resources that every resource token may reach
    // One line per call, in order: the method name, then the token value or profile name if there
    // is one, then the resource id for the access checks. Tests compare these texts exactly, so a
    // change of format breaks them.
    std::vector<std::string> calls;

    bool IsGranted(unsigned int& validity, VantiroPluginHttpMethod, const AccessedResource& access,
                   const Token&, const std::string& tokenValue) override
    {
      Use(validity);
      calls.push_back("IsGranted " + tokenValue + " " + access.GetVantiroId());
      return grantedIds.count(access.GetVantiroId()) > 0;
    }

    bool IsGrantedToAnonymousUser(unsigned int& validity, VantiroPluginHttpMethod,
                                  const AccessedResource& access) override
    {
      Use(validity);
      calls.push_back("IsGrantedToAnonymousUser " + access.GetVantiroId());
      return false;
    }

    bool GetUserProfile(unsigned int& validity, UserProfile& profile, const Token&,
                        const std::string& tokenValue) override
    {
      Use(validity);
      calls.push_back("GetUserProfile " + tokenValue);
      std::map<std::string, UserProfile>::const_iterator found = profiles.find(tokenValue);
      if (found == profiles.end())
      {
        return false;
      }
      // Replaces the caller's profile as a whole with what the test stored.
      profile = found->second;
      return true;
    }

    bool HasUserPermission(unsigned int& validity, const std::set<std::string>& permissions,
                           const UserProfile& profile) override
    {
      Use(validity);
      calls.push_back("HasUserPermission " + profile.name);
      return AnyOf(permissions, profile.permissions);
    }

    bool HasAnonymousUserPermission(unsigned int& validity, const std::set<std::string>& permissions) override
    {
      Use(validity);
      calls.push_back("HasAnonymousUserPermission");
      // The anonymous user holds nothing, so this is true only when no permission is required.
      return AnyOf(permissions, {});
    }

  };


  // Pairs in a vector keep the order of the headers and would allow a repeated name, which a map
  // would not.
  typedef std::vector<std::pair<std::string, std::string> > Headers;

  using VantiroTests::LEVEL_ERROR;
  using VantiroTests::LEVEL_INFO;


  // Runs FilterHttpRequests() as the host would call it. That function takes no Authorizer, so
  // Filter() first installs a new one made from the fields below. A test can change the
  // configuration between two requests, and nothing held by one Authorizer carries over to the
  // next.
  class FilterDecisionTest : public ::testing::Test
  {
  protected:
    std::unique_ptr<DirtyingService> service_;
    std::unique_ptr<ScriptedParser> parser_;   // null: no URI parser

    // The configuration of the Authorizer that each call of Filter() runs
    std::set<Token> tokens_;
    std::set<AccessLevel> uncheckedLevels_;
    // Off by default, so a request that the permission path does not grant is refused. Tests that
    // need the second path turn it on.
    bool resourceTokensEnabled_ = false;
    std::vector<std::vector<std::string> > rules_;   // method, expression, permissions

    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();
      // Destroys an Authorizer that an earlier test may have left running.
      PluginWiring::Reset();

      service_.reset(new DirtyingService);
      parser_.reset(new ScriptedParser);

      // Every method on the resource routes needs "view"; nothing else has a rule
      for (const char* method : { "get", "post", "put", "delete" })
      {
        // Covers "/studies", "/studies/" and all below it, but not "/system" or "/open". The tests
        // use those two paths to step outside these rules.
        rules_.push_back({ method, "^/(patients|studies|series|instances)(|/.*)$", "view" });
      }

      // Named so that "a-token" sorts before "b-token", the order in which the recorded calls
      // expect them to be asked.
      tokens_ = { Token(TokenType_HttpHeader, "a-token"), Token(TokenType_HttpHeader, "b-token") };

      IAuthorizationService::UserProfile viewer;
      viewer.name = "viewer";
      // Passes the rules above, but the label test only for resources labelled "cardio".
      viewer.permissions = { "view" };
      viewer.authorizedLabels = { "cardio" };
      service_->profiles["viewer"] = viewer;

      IAuthorizationService::UserProfile uploader;
      uploader.name = "uploader";
      // The reverse of the viewer: every label is authorized, but the "view" that the rules need
      // is missing.
      uploader.permissions = { "upload" };
      uploader.authorizedLabels = { "*" };
      service_->profiles["uploader"] = uploader;

      // Drops what the set-up itself may have logged, so a test reads only the lines of its own
      // requests.
      VantiroTests::TestHost::Get().GetHost().ClearLogs();
    }

    void TearDown() override
    {
      // The running Authorizer forwards to service_ and parser_, which are destroyed with the
      // fixture after this method. It has to go first.
      PluginWiring::Reset();
    }

    /** The running Authorizer made of the configuration as it is now. */
    void Build()
    {
      Authorizer::Parts parts;
      parts.authorizationService.reset(new VantiroTests::ForwardingService(*service_));
      // A null parser_ leaves the part null, which is how a test gets an Authorizer without a URI
      // parser.
      if (parser_ != nullptr)
      {
        parts.authorizationParser.reset(new VantiroTests::ForwardingParser(*parser_));
      }
      parts.permissionParser.reset(new PermissionParser("/dicom-web/"));
      for (const std::vector<std::string>& rule : rules_)
      {
        // Each rule must hold three strings, in this order; the indexes are not checked.
        parts.permissionParser->Add(rule[0], rule[1], rule[2]);
      }
      parts.tokens = tokens_;
      parts.uncheckedLevels = uncheckedLevels_;
      parts.resourceTokensEnabled = resourceTokensEnabled_;
      // Ownership passes to the static slot, where this Authorizer takes the place of the one from
      // the previous request.
      Authorizer::SetRunning(std::make_unique<Authorizer>(std::move(parts)));
    }

    int32_t Filter(VantiroPluginHttpMethod method, const std::string& uri, const Headers& headers = Headers())
    {
      Build();

      // These hold pointers into the strings of headers, which stay alive until the call returns.
      std::vector<const char*> keys, values;
      for (const auto& header : headers)
      {
        keys.push_back(header.first.c_str());
        values.push_back(header.second.c_str());
      }

      // No GET arguments are passed, so tokens can come only from the headers. The result is 1 for
      // a request that is served and 0 for one that is refused.
      return FilterHttpRequests(method, uri.c_str(), "127.0.0.1", static_cast<uint32_t>(keys.size()),
                                keys.data(), values.data(), 0, nullptr, nullptr);
    }

    static std::vector<std::string> Logs(uint32_t level)
    {
      return VantiroTests::TestHost::Get().GetHost().GetLogMessages(level);
    }

    static bool HasInfo(const std::string& line)
    {
      // Compares whole lines: a line that merely begins with the text does not count.
      const std::vector<std::string> lines = Logs(LEVEL_INFO);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
  };


  // Carries only the label that the viewer is authorized for, so the viewer passes the label test
  // on it.
  const AccessedResource CARDIO_STUDY(AccessLevel_Study, "cccc0001", "1.2.4", { "cardio" });
}


TEST_F(FilterDecisionTest, EveryServiceCallStartsFromAZeroValidity)
{
  // PATIENT has no label and no grant, so it would cause a refusal if its level were checked.
  // Being unchecked, it must not appear in the calls below.
  parser_->resources = { PATIENT, CARDIO_STUDY };
  uncheckedLevels_ = { AccessLevel_Patient };
  resourceTokensEnabled_ = true;
  service_->grantedIds = { CARDIO_STUDY.GetVantiroId() };

  // The viewer passes, the uploader lacks the permission: the resource tokens decide
  EXPECT_EQ(1, Filter(VantiroPluginHttpMethod_Get, "/studies/cccc0001",
                      { { "a-token", "viewer" }, { "b-token", "uploader" } }));
  // The viewer has the permission and the label, but the uploader lacks "view", so the permission
  // path does not grant. The resource tokens then decide: the first one is granted the study, and
  // "b-token" is not asked. Each of the five calls checks its counter.
  EXPECT_EQ(std::vector<std::string>({ "GetUserProfile viewer", "HasUserPermission viewer",
                                       "GetUserProfile uploader", "HasUserPermission uploader",
                                       "IsGranted viewer cccc0001" }), service_->calls);

  service_->calls.clear();
  // Without headers both paths ask about the anonymous user. "view" is required and not held, then
  // access to the study is refused as well.
  EXPECT_EQ(0, Filter(VantiroPluginHttpMethod_Get, "/studies/cccc0001"));
  EXPECT_EQ(std::vector<std::string>({ "HasAnonymousUserPermission", "IsGrantedToAnonymousUser cccc0001" }),
            service_->calls);
}


TEST_F(FilterDecisionTest, OnlyAGetOfABareListIsRefusedBeforeTheLabelTest)
{
  // The viewer passes the label test on this study, so a refusal in the table can come only from
  // the bare list.
  parser_->resources = { CARDIO_STUDY };

  const struct
  {
    // The method and the URI decide together: POST and PUT on a bare list go on to the label test,
    // and so does GET on a single study.
    VantiroPluginHttpMethod method;
    const char* uri;
    int32_t expected;
    bool labelsTested;
  } cases[] = {
    { VantiroPluginHttpMethod_Get, "/studies", 0, false },
    { VantiroPluginHttpMethod_Get, "/studies/", 0, false },
    { VantiroPluginHttpMethod_Post, "/studies", 1, true },
    { VantiroPluginHttpMethod_Put, "/studies/", 1, true },
    { VantiroPluginHttpMethod_Get, "/studies/cccc0001", 1, true },
  };

  for (const auto& c : cases)
  {
    // "/studies" is refused in the first row and granted in the third, so lines kept from an
    // earlier row could satisfy the checks of a later one.
    VantiroTests::TestHost::Get().GetHost().ClearLogs();
    EXPECT_EQ(c.expected, Filter(c.method, c.uri, { { "a-token", "viewer" } })) << c.method << " " << c.uri;

    const std::string labels = std::string("Testing whether user has the authorized_labels to access '") + c.uri +
      "' based on the HTTP header 'a-token'";
    EXPECT_TRUE(HasInfo(labels + (c.expected == 1 ? " -> granted" : " -> not granted"))) << c.uri;
    // Written only when labels were really compared. It separates a refusal made before the label
    // test from one made by it, which the summary line above cannot do.
    EXPECT_EQ(c.labelsTested, HasInfo("Testing whether access to study \"cccc0001\" is allowed wrt Labels for "
                                      "User 'viewer' -> granted, at least one authorized labels")) << c.uri;
  }
}


TEST_F(FilterDecisionTest, ResourceTokensNeedEveryResourceOfACheckedLevelGranted)
{
  // The path used below has no permission rule, so the resource tokens alone decide.
  resourceTokensEnabled_ = true;

  const struct
  {
    AccessedResource::List resources;
    bool parses;
    std::set<AccessLevel> uncheckedLevels;
    std::set<std::string> grantedIds;
    int32_t expected;
    // How many times the service is asked. With both levels checked and only "aaaa0001" granted
    // there are two calls, the second refused; with only "bbbb0001" granted the first refusal ends
    // it after one.
    size_t calls;
  } cases[] = {
    { {}, true, {}, {}, 0, 0 },                                          // nothing parsed
    { { PATIENT }, false, {}, { "aaaa0001" }, 0, 0 },                    // the parser fails
    { { PATIENT }, true, { AccessLevel_Patient }, { "aaaa0001" }, 0, 0 },  // only unchecked levels
    { { PATIENT, STUDY }, true, {}, { "aaaa0001", "bbbb0001" }, 1, 2 },
    { { PATIENT, STUDY }, true, {}, { "bbbb0001" }, 0, 1 },              // the first refusal decides
    { { PATIENT, STUDY }, true, {}, { "aaaa0001" }, 0, 2 },
    { { PATIENT, STUDY }, true, { AccessLevel_Patient }, { "bbbb0001" }, 1, 1 },
  };

  for (const auto& c : cases)
  {
    parser_->resources = c.resources;
    parser_->parses = c.parses;
    uncheckedLevels_ = c.uncheckedLevels;
    service_->grantedIds = c.grantedIds;
    // The list grows over the whole test, so it is emptied for each row.
    service_->calls.clear();

    // No permission rule covers this path
    EXPECT_EQ(c.expected, Filter(VantiroPluginHttpMethod_Get, "/system", { { "a-token", "resource" } }))
      << c.resources.size() << " resources, " << c.grantedIds.size() << " granted";
    // The count covers all service calls. Rows that expect 0 therefore also show that no user
    // profile is looked up on a path without a rule.
    EXPECT_EQ(c.calls, service_->calls.size());
  }
}


TEST_F(FilterDecisionTest, EveryFailureRefusesWithOneErrorLine)
{
  resourceTokensEnabled_ = true;
  // With this grant, and "cardio" shared by the viewer and STUDY, both URIs would be served if the
  // parser did not throw. The refusals are thus due to the failure alone.
  service_->grantedIds = { "bbbb0001" };
  parser_->resources = { STUDY };

  const struct
  {
    ScriptedParser::Failure failure;
    // The text expected in the log: the exception's own message for the first two kinds, a fixed
    // one where there is no message to read.
    const char* line;
  } cases[] = {
    { ScriptedParser::Failure_Vantiro, "Unknown resource" },
    { ScriptedParser::Failure_Runtime, "regular expression stack exhausted" },
    { ScriptedParser::Failure_Other, "Unhandled internal exception" },
  };

  for (const auto& c : cases)
  {
    parser_->failure = c.failure;

    // In the label test of the permission path, and in the resource-token path
    for (const char* uri : { "/studies/bbbb0001", "/system" })
    {
      VantiroTests::TestHost::Get().GetHost().ClearLogs();
      EXPECT_EQ(0, Filter(VantiroPluginHttpMethod_Get, uri, { { "a-token", "viewer" } })) << uri;
      // The whole list is compared, so a second line fails too. Resource tokens are on, and trying
      // them after a failed label test would call the throwing parser again.
      EXPECT_EQ(std::vector<std::string>({ c.line }), Logs(LEVEL_ERROR)) << uri;
    }
  }
}


TEST_F(FilterDecisionTest, WithoutResourcesToJudgeThePermissionAloneDecides)
{
  parser_->resources = { CARDIO_STUDY };
  // Kept without its ending, so the absence of both results can be checked.
  const std::string labels = "Testing whether user has the authorized_labels to access '/studies/cccc0001' "
    "based on the HTTP header 'a-token'";

  // A parser that names no resources, then no parser at all: the label test is skipped, silently.
  parser_->parses = false;
  // The resources are still scripted, but Parse() returns false before it adds them. The viewer's
  // "view" is then enough.
  EXPECT_EQ(1, Filter(VantiroPluginHttpMethod_Get, "/studies/cccc0001", { { "a-token", "viewer" } }));
  EXPECT_FALSE(HasInfo(labels + " -> granted"));
  EXPECT_FALSE(HasInfo(labels + " -> not granted"));

  // Takes effect at the next Filter(), which builds an Authorizer without a parser.
  parser_.reset();
  EXPECT_EQ(1, Filter(VantiroPluginHttpMethod_Get, "/studies/cccc0001", { { "a-token", "viewer" } }));
  // The log is not emptied in this test, so this covers the earlier request as well.
  EXPECT_FALSE(HasInfo(labels + " -> granted"));

  // The permission is still required.
  EXPECT_EQ(0, Filter(VantiroPluginHttpMethod_Post, "/studies/cccc0001", { { "a-token", "uploader" } }));
}


TEST_F(FilterDecisionTest, ARequestWithoutAUriIsRefusedWithAnErrorLine)
{
  // Filter() takes a std::string and cannot pass a null URI, so the Authorizer is installed by
  // hand and the filter called directly.
  Build();
  EXPECT_EQ(0, FilterHttpRequests(VantiroPluginHttpMethod_Get, nullptr, "127.0.0.1", 0, nullptr, nullptr,
                                  0, nullptr, nullptr));
  EXPECT_EQ(std::vector<std::string>({ "Cannot handle a NULL pointer" }), Logs(LEVEL_ERROR));
  // The refusal comes before any token or permission is looked at.
  EXPECT_TRUE(service_->calls.empty());
}


TEST_F(FilterDecisionTest, ALabelRefusalEndsTheDecisionBeforeLaterTokens)
{
  // Has the permission and the wildcard label, so it would pass alone on each study used here.
  IAuthorizationService::UserProfile everything;
  everything.name = "everything";
  everything.permissions = { "view" };
  everything.authorizedLabels = { "*" };
  service_->profiles["everything"] = everything;

  parser_->resources = { STUDY };  // "cardio" and "neuro"
  // Lacks "cardio", so the viewer has the permission but fails the label test.
  const AccessedResource neuro(AccessLevel_Study, "dddd0001", "1.2.5", { "neuro" });

  EXPECT_EQ(1, Filter(VantiroPluginHttpMethod_Get, "/studies/bbbb0001",
                      { { "a-token", "viewer" }, { "b-token", "everything" } }));

  // The first study was served because the viewer's "cardio" is among its labels and the wildcard
  // covers the other token. Here the viewer shares no label with the study.
  parser_->resources = { neuro };
  service_->calls.clear();
  EXPECT_EQ(0, Filter(VantiroPluginHttpMethod_Get, "/studies/dddd0001",
                      { { "a-token", "viewer" }, { "b-token", "everything" } }));
  // "b-token" is not looked up: the refusal for "a-token" ends the decision, though the later
  // profile would have passed.
  EXPECT_EQ(std::vector<std::string>({ "GetUserProfile viewer", "HasUserPermission viewer" }), service_->calls);
  EXPECT_TRUE(HasInfo("Testing whether user has the authorized_labels to access '/studies/dddd0001' based on "
                      "the HTTP header 'a-token' -> not granted"));

  // A refusal by the later token refuses too, though the earlier one granted
  EXPECT_EQ(0, Filter(VantiroPluginHttpMethod_Get, "/studies/dddd0001",
                      { { "a-token", "everything" }, { "b-token", "viewer" } }));
}


TEST_F(FilterDecisionTest, AnAnonymousRequestOnARuleWithoutPermissionsIsServed)
{
  // The empty text has to become an empty set of permissions. A set holding one empty string would
  // be refused, since the anonymous user holds nothing.
  rules_.push_back({ "get", "^/open$", "" });

  EXPECT_EQ(1, Filter(VantiroPluginHttpMethod_Get, "/open"));
  EXPECT_TRUE(HasInfo("Testing whether anonymous user has any of the required permissions '' -> granted"));

  // A rule that needs a permission the anonymous user lacks: the resource tokens are off
  EXPECT_EQ(0, Filter(VantiroPluginHttpMethod_Get, "/studies/bbbb0001"));
  // HasInfo() compares whole lines, so this and the next check ask for two separate lines: one
  // without a result and one with it.
  EXPECT_TRUE(HasInfo("Testing whether anonymous user has any of the required permissions 'view'"));
  EXPECT_TRUE(HasInfo("Testing whether anonymous user has any of the required permissions 'view' -> not granted"));
}
