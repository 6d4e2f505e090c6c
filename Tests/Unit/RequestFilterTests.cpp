// The pieces of the filter that the routes reuse, over a fake authorization
// service that records what it is asked.

#include "Plugin/PluginState.h"
#include "Plugin/RequestFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VantiroPlugins;

namespace
{
  class RecordingService : public IAuthorizationService
  {
  public:
    std::set<std::string> knownValues;    // token values with a profile, and granted resource tokens
    std::vector<std::string> askedValues; // one entry per IsGranted / GetUserProfile call
    unsigned int anonymousCalls = 0;

    bool IsGranted(unsigned int& validity, VantiroPluginHttpMethod, const AccessedResource&,
                   const Token&, const std::string& tokenValue) override
    {
      EXPECT_EQ(0u, validity);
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
        return false;
      }
      profile.name = "user of " + tokenValue;
      profile.permissions = { "view" };
      profile.authorizedLabels = { "cardio" };
      profile.tokenType = token.GetType();
      profile.tokenKey = token.GetKey();
      profile.tokenValue = tokenValue;
      return true;
    }

    bool GetAnonymousUserProfile(unsigned int&, UserProfile&) override { return false; }
    bool HasUserPermission(unsigned int&, const std::set<std::string>&, const UserProfile&) override { return false; }
    bool HasAnonymousUserPermission(unsigned int&, const std::set<std::string>&) override { return false; }
    bool CreateToken(CreatedToken&, const std::string&, const std::string&, const std::list<VantiroResource>&,
                     const std::string&, const uint64_t&) override { return false; }
    bool DecodeToken(DecodedToken&, const std::string&, const std::string&) override { return false; }
    bool HasUserProfile() const override { return true; }
    bool HasCreateToken() const override { return false; }
    bool HasTokenValidation() const override { return true; }
    bool GetSettingsRoles(Json::Value&) override { return false; }
    bool UpdateSettingsRoles(Json::Value&, const Json::Value&) override { return false; }
  };


  class RequestFilterTest : public ::testing::Test
  {
  protected:
    RecordingService* service_ = nullptr;

    void SetUp() override
    {
      std::unique_ptr<RecordingService> service(new RecordingService);
      service_ = service.get();
      authorizationService_ = std::move(service);
      tokens_.clear();
      uncheckedLevels_.clear();
    }

    void TearDown() override
    {
      authorizationService_.reset();
      tokens_.clear();
      uncheckedLevels_.clear();
    }
  };


  struct Request
  {
    std::vector<const char*> headerKeys, headerValues, getKeys, getValues;
    VantiroPluginHttpRequest record = {};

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


  const AccessedResource PATIENT(AccessLevel_Patient, "aaaa0001", "P1", {});
  const AccessedResource STUDY(AccessLevel_Study, "bbbb0001", "1.2.3", { "cardio", "neuro" });
}


TEST_F(RequestFilterTest, TheProfileComesFromTheFirstConfiguredTokenThatTheServiceKnows)
{
  tokens_.insert(Token(TokenType_HttpHeader, "Authorization"));
  tokens_.insert(Token(TokenType_GetArgument, "token"));
  service_->knownValues = { "good" };

  Request request;
  request.headerKeys = { "AUTHORIZATION" };
  request.headerValues = { "Bearer unknown" };
  request.getKeys = { "token" };
  request.getValues = { "good" };

  IAuthorizationService::UserProfile profile;
  ASSERT_TRUE(GetUserProfileInternal(profile, request.Get()));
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
  profile.name = "untouched";
  EXPECT_FALSE(GetUserProfileInternal(profile, request.Get()));
  EXPECT_EQ("untouched", profile.name);
  EXPECT_TRUE(service_->askedValues.empty());

  tokens_.clear();
  EXPECT_FALSE(GetUserProfileInternal(profile, request.Get()));
}


TEST_F(RequestFilterTest, AResourceIsGrantedByTheFirstGrantingToken)
{
  const std::vector<TokenAndValue> tokens = {
    TokenAndValue(Token(TokenType_HttpHeader, "a"), "refused"),
    TokenAndValue(Token(TokenType_HttpHeader, "b"), "granted"),
    TokenAndValue(Token(TokenType_HttpHeader, "c"), "never-asked"),
  };
  service_->knownValues = { "granted", "never-asked" };

  EXPECT_TRUE(IsResourceAccessGranted(tokens, VantiroPluginHttpMethod_Get, STUDY));
  EXPECT_EQ(std::vector<std::string>({ "refused", "granted" }), service_->askedValues);

  // Without tokens, the anonymous user is asked
  EXPECT_FALSE(IsResourceAccessGranted({}, VantiroPluginHttpMethod_Get, STUDY));
  EXPECT_EQ(1u, service_->anonymousCalls);

  // An unchecked level is refused without asking
  uncheckedLevels_.insert(AccessLevel_Study);
  service_->askedValues.clear();
  EXPECT_FALSE(IsResourceAccessGranted(tokens, VantiroPluginHttpMethod_Get, STUDY));
  EXPECT_TRUE(service_->askedValues.empty());
}


TEST_F(RequestFilterTest, LabelsAreTestedOnTheFirstResourceOfACheckedLevel)
{
  IAuthorizationService::UserProfile profile;
  profile.authorizedLabels = { "neuro" };

  bool granted = true;
  EXPECT_TRUE(HasAuthorizedLabelsForResource(granted, { PATIENT, STUDY }, profile));
  EXPECT_FALSE(granted);  // the patient has no label

  uncheckedLevels_.insert(AccessLevel_Patient);
  EXPECT_TRUE(HasAuthorizedLabelsForResource(granted, { PATIENT, STUDY }, profile));
  EXPECT_TRUE(granted);

  // Nothing of a checked level, or nothing at all: no test made
  granted = true;
  EXPECT_FALSE(HasAuthorizedLabelsForResource(granted, { PATIENT }, profile));
  EXPECT_FALSE(granted);
  EXPECT_FALSE(HasAuthorizedLabelsForResource(granted, {}, profile));

  // "*" grants everything, even an empty list
  profile.authorizedLabels = { "*" };
  EXPECT_TRUE(HasAuthorizedLabelsForResource(granted, {}, profile));
  EXPECT_TRUE(granted);
}
