/*
 * Tests the caching layer that sits in front of an authorization back-end. The first group puts it
 * over a scripted back-end and a recording cache, so each test can check the exact key, text and
 * expiration stored, and how often the back-end was asked. The second group joins the memory cache
 * to the web-service client and moves a clock by hand to let entries expire. In both, a cache hit
 * shows as a call or request count that does not grow.
 */
#include "Framework/HttpClient.h"
#include "Framework/VantiroException.h"
#include "Plugin/WebService/AuthorizationWebService.h"
#include "Plugin/WebService/CachedAuthorizationService.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Tests/Support/ManualClock.h"
#include "Tests/Support/RecordingCacheFactory.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::TestWebService;

namespace
{
  typedef IAuthorizationService::UserProfile UserProfile;

  /** A back-end that answers what the test sets and counts the calls. */
  class ScriptedService : public BaseAuthorizationService
  {
  public:
    // Kept outside the service and held by reference: the fixture owns the counters, while the
    // service itself is handed over to the cache layer.
    struct Counts
    {
      int grants = 0;
      int profiles = 0;
      int permissions = 0;
      // One counter shared by the four operations that carry no cached answer: creating and
      // decoding a token, reading and updating the settings roles.
      int forwarded = 0;
    };

    Counts& counts;
    bool granted = true;
    unsigned int grantValidity = 0;
    bool throwOnGrant = false;
    bool profileFound = true;
    unsigned int profileValidity = 0;
    UserProfile profile;
    bool permissionHeld = true;
    unsigned int permissionValidity = 0;   // 0: validity is left as the caller passed it
    // Starts at a non-null address that is only compared, never dereferenced, so finding nullptr
    // here later proves that a call came in without a token.
    const Token* lastToken = reinterpret_cast<const Token*>(1);

    explicit ScriptedService(Counts& c) : counts(c)
    {
    }

  protected:
    bool IsGrantedInternal(unsigned int& validity, VantiroPluginHttpMethod, const AccessedResource&,
                           const Token* token, const std::string&) override
    {
      // Counted before the possible throw, so a failed validation still counts as a call.
      counts.grants++;
      lastToken = token;
      if (throwOnGrant)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol);
      }
      // Always overwrites the caller's value, even with 0, unlike the permission answer below.
      validity = grantValidity;
      return granted;
    }

    bool GetUserProfileInternal(unsigned int& validity, UserProfile& target, const Token* token,
                                const std::string& tokenValue) override
    {
      counts.profiles++;
      // A missing profile is counted, but leaves both validity and target as they were.
      if (!profileFound)
      {
        return false;
      }
      validity = profileValidity;
      target = profile;
      // The token of the call replaces whatever the scripted profile holds. Without a token, the
      // key and type stay those of the scripted profile, while the value is still taken from the
      // argument.
      if (token != nullptr)
      {
        target.tokenKey = token->GetKey();
        target.tokenType = token->GetType();
      }
      target.tokenValue = tokenValue;
      return true;
    }

    bool HasUserPermissionInternal(unsigned int& validity, const std::string& permission,
                                   const UserProfile& p) override
    {
      counts.permissions++;
      // With 0 the caller's own validity survives the call, so the caller decides whether the
      // cache layer has a validity to store the answer under.
      if (permissionValidity != 0)
      {
        validity = permissionValidity;
      }
      return permissionHeld;
    }

  public:
    bool CreateToken(CreatedToken& response, const std::string&, const std::string&,
                     const std::list<VantiroResource>&, const std::string&, const uint64_t&) override
    {
      counts.forwarded++;
      response.token = "created";
      return true;
    }

    bool DecodeToken(DecodedToken& response, const std::string&, const std::string&) override
    {
      counts.forwarded++;
      response.tokenType = "decoded";
      return true;
    }

    bool HasUserProfile() const override { return true; }
    // The one capability that answers false, so the forwarding test can tell a passed-on answer
    // from a constant true.
    bool HasCreateToken() const override { return false; }
    bool HasTokenValidation() const override { return true; }

    bool GetSettingsRoles(Json::Value& roles) override
    {
      counts.forwarded++;
      roles = "roles";
      return true;
    }

    bool UpdateSettingsRoles(Json::Value& response, const Json::Value&) override
    {
      // Counted before the throw, so the forwarding test can see that the call arrived although it
      // gives no result.
      counts.forwarded++;
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest);
    }
  };


  const AccessedResource STUDY(AccessLevel_Study, "X", "1.2.3", { "cardio" });
  const AccessedResource OTHER_STUDY(AccessLevel_Study, "Y", "1.2.4", {});
  const AccessedResource SYSTEM(AccessLevel_System, "/system", "", {});
  const Token AUTHORIZATION(TokenType_HttpHeader, "authorization");
  const Token GET_TOKEN(TokenType_GetArgument, "token");


  class CachedAuthorizationServiceTest : public ::testing::Test
  {
  protected:
    // The clock comes before the factory because the factory's initializer takes its clock from
    // it; members are initialized in the order of declaration.
    ManualClock clock_;   // never moved: entries leave only through Forget()
    VantiroTests::RecordingCacheFactory factory_{ clock_.AsClock() };
    ScriptedService::Counts counts_;
    // Does not own the service: cached_ does. Tests use it to change the scripted answers after
    // the cache layer has been built, so it may be used only while cached_ lives.
    ScriptedService* inner_ = nullptr;
    std::unique_ptr<CachedAuthorizationService> cached_;

    void SetUp() override
    {
      // The test host is one shared object, so it is reset here to keep one test's state from
      // reaching the next.
      VantiroTests::TestHost::Get().Reset();
      std::unique_ptr<ScriptedService> inner(new ScriptedService(counts_));
      // The raw pointer has to be taken before the next statement moves ownership away from the
      // local pointer.
      inner_ = inner.get();
      cached_.reset(new CachedAuthorizationService(std::move(inner), factory_));
    }

    VantiroTests::RecordingCache& Cache()
    {
      // Gives the cache the factory made last. It is meaningful only once SetUp() has built the
      // cache layer, which is what makes the factory create one.
      return *factory_.GetLast();
    }
  };
}


// A null back-end is rejected on construction, so the other methods never have to deal with one.
TEST_F(CachedAuthorizationServiceTest, NullDecoratedServiceIsRefused)
{
  EXPECT_THROW(CachedAuthorizationService(std::unique_ptr<BaseAuthorizationService>(), factory_),
               Vantiro::VantiroException);
}


TEST_F(CachedAuthorizationServiceTest, Keys)
{
  // The parts are method, resource level, resource identifier, token key and token value. Here Get
  // gives 1, the study level gives 1, then X, authorization and V. The exact text matters because
  // other tests look entries up or remove them by it.
  EXPECT_EQ("1|1|X|authorization|V", CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, STUDY, &AUTHORIZATION, "V"));
  // Without a token, the single word anonymous takes the place of both the token key and the token
  // value, so the key has four parts instead of five.
  EXPECT_EQ("1|4|/system|anonymous", CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, SYSTEM, nullptr, ""));
  EXPECT_EQ("4|1|X|token|v", CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Delete, STUDY, &GET_TOKEN, "v"));
  EXPECT_EQ("user-profile|authorization|V", CachedAuthorizationService::ComputeProfileKey(&AUTHORIZATION, "V"));
  EXPECT_EQ("user-profile|anonymous", CachedAuthorizationService::ComputeProfileKey(nullptr, ""));

  UserProfile profile;
  profile.tokenKey = "authorization";
  profile.tokenValue = "V";
  EXPECT_EQ("view|authorization|V", CachedAuthorizationService::ComputePermissionKey("view", profile));
  // An empty profile is not turned into anonymous: both token parts stay empty, which leaves the
  // two separators side by side.
  EXPECT_EQ("view||", CachedAuthorizationService::ComputePermissionKey("view", UserProfile()));
}


TEST_F(CachedAuthorizationServiceTest, KeysOfDifferentQuestionsNeverMeet)
{
  // Without escaping, both pairs would give "1|4|/a|authorization|anonymous" and "1|1|X|a|b|c"
  const AccessedResource path(AccessLevel_System, "/a|authorization", "", {});
  const AccessedResource shorter(AccessLevel_System, "/a", "", {});
  // The separator inside the path must be escaped, or the path's tail would read as a token key
  // and an anonymous request would share an entry with one that carries a token.
  EXPECT_NE(CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, path, nullptr, ""),
            CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, shorter, &AUTHORIZATION, "anonymous"));

  // Escaping the separator alone would not do: b|c becomes b%7Cc, which is the very text of the
  // second value. The percent sign is escaped too, so the second one becomes b%257Cc and the two
  // stay apart.
  EXPECT_NE(CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, STUDY, &GET_TOKEN, "b|c"),
            CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, STUDY, &GET_TOKEN, "b%7Cc"));
  EXPECT_EQ("1|1|X|token|b%7Cc%25", CachedAuthorizationService::ComputeGrantKey(VantiroPluginHttpMethod_Get, STUDY, &GET_TOKEN, "b|c%"));
}


// The first call is a miss that stores the answer under the back-end's validity; the second, with
// the same key, must not reach the back-end.
TEST_F(CachedAuthorizationServiceTest, GrantWithValidityIsServedFromTheCache)
{
  inner_->grantValidity = 60;

  unsigned int validity = 0;
  EXPECT_TRUE(cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V"));
  EXPECT_EQ(60u, validity);
  ASSERT_EQ(1u, Cache().GetStores().size());
  EXPECT_EQ("1|1|X|authorization|V", Cache().GetStores()[0].key);
  EXPECT_EQ("1", Cache().GetStores()[0].value);
  EXPECT_EQ(60u, Cache().GetStores()[0].expiration);

  // The back-end now says the opposite, so a true answer can only come from the cache.
  inner_->granted = false;
  // 5 is neither the default 0 nor the stored 60, so either of them being written on a hit would
  // show.
  unsigned int second = 5;
  EXPECT_TRUE(cached_->IsGranted(second, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V"));
  EXPECT_EQ(5u, second) << "a hit leaves the caller's validity untouched";
  EXPECT_EQ(1, counts_.grants);
}


// Refusals are kept like grants, as the text 0 instead of 1. A user who gains access therefore
// goes on being refused until the entry leaves the cache.
TEST_F(CachedAuthorizationServiceTest, RefusalWithValidityIsCachedAsZeroUntilItExpires)
{
  inner_->granted = false;
  inner_->grantValidity = 30;

  unsigned int validity = 0;
  EXPECT_FALSE(cached_->IsGrantedToAnonymousUser(validity, VantiroPluginHttpMethod_Post, SYSTEM));
  // The anonymous call hands the back-end a null token rather than an empty one.
  EXPECT_EQ(nullptr, inner_->lastToken);
  ASSERT_EQ(1u, Cache().GetStores().size());
  EXPECT_EQ("2|4|/system|anonymous", Cache().GetStores()[0].key);
  EXPECT_EQ("0", Cache().GetStores()[0].value);
  EXPECT_EQ(30u, Cache().GetStores()[0].expiration);

  inner_->granted = true;
  EXPECT_FALSE(cached_->IsGrantedToAnonymousUser(validity, VantiroPluginHttpMethod_Post, SYSTEM));
  EXPECT_EQ(1, counts_.grants);

  // Stands in for expiry, since the clock does not move: with the entry gone, the changed answer
  // gets through and the count goes from 1 to 2.
  Cache().Forget("2|4|/system|anonymous");
  EXPECT_TRUE(cached_->IsGrantedToAnonymousUser(validity, VantiroPluginHttpMethod_Post, SYSTEM));
  EXPECT_EQ(2, counts_.grants);
}


// For grants, a validity of 0 means the answer must not be reused, so nothing is stored. Profiles
// treat 0 differently: they are stored without expiry.
TEST_F(CachedAuthorizationServiceTest, GrantWithoutValidityIsAskedEveryTime)
{
  inner_->grantValidity = 0;

  for (int i = 0; i < 3; i++)
  {
    unsigned int validity = 0;
    EXPECT_TRUE(cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V"));
  }

  EXPECT_EQ(3, counts_.grants);
  EXPECT_TRUE(Cache().GetStores().empty());
}


TEST_F(CachedAuthorizationServiceTest, DistinctTokensAndResourcesAreDistinctEntries)
{
  inner_->grantValidity = 60;

  unsigned int validity = 0;
  // Each of the next four calls differs from this one in a single part of the key: token value,
  // resource, token key, then method. That makes five misses and five entries.
  cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V1");
  cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V2");
  cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, OTHER_STUDY, AUTHORIZATION, "V1");
  // Only the case of the first letter differs, and that is enough for another entry: token keys
  // are compared as they are written.
  cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, Token(TokenType_HttpHeader, "Authorization"), "V1");
  cached_->IsGranted(validity, VantiroPluginHttpMethod_Put, STUDY, AUTHORIZATION, "V1");

  EXPECT_EQ(5, counts_.grants);
  EXPECT_EQ(5u, Cache().CountEntries());

  // Token kind, DICOM UID and labels are not part of the key
  const AccessedResource relabelled(AccessLevel_Study, "X", "other-uid", { "neuro" });
  // Level and identifier are those of STUDY and the token key and value are those of the first
  // call, so the key is again 1|1|X|authorization|V1. The sixth call is a hit and the count stays
  // at 5.
  cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, relabelled, Token(TokenType_GetArgument, "authorization"), "V1");
  EXPECT_EQ(5, counts_.grants);
}


// The exception passes through to the caller and leaves no entry behind, so a passing failure of
// the back-end is not remembered as a refusal.
TEST_F(CachedAuthorizationServiceTest, FailedValidationIsNotStored)
{
  inner_->throwOnGrant = true;

  unsigned int validity = 0;
  EXPECT_THROW(cached_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V"),
               Vantiro::VantiroException);
  EXPECT_TRUE(Cache().GetStores().empty());
}


TEST_F(CachedAuthorizationServiceTest, ProfileIsStoredForItsValidityAndCarriesTheCurrentToken)
{
  inner_->profile.name = "alice";
  inner_->profile.permissions = { "view" };
  inner_->profile.authorizedLabels = { "cardio" };
  inner_->profileValidity = 30;

  unsigned int validity = 0;
  UserProfile first;
  ASSERT_TRUE(cached_->GetUserProfile(validity, first, AUTHORIZATION, "V"));
  // The back-end reported 30, but that number goes only to the cache entry. This differs from
  // IsGranted(), which hands the validity on to the caller on a miss.
  EXPECT_EQ(0u, validity) << "the caller's validity is never written";
  ASSERT_EQ(1u, Cache().GetStores().size());
  EXPECT_EQ("user-profile|authorization|V", Cache().GetStores()[0].key);
  // The stored text holds no token fields; those are filled in from the token of each call. The
  // comparison is exact, so the order of the members counts as well.
  EXPECT_EQ(R"({"authorized-labels":["cardio"],"name":"alice","permissions":["view"]})", Cache().GetStores()[0].value);
  EXPECT_EQ(30u, Cache().GetStores()[0].expiration);

  UserProfile second;
  ASSERT_TRUE(cached_->GetUserProfile(validity, second, AUTHORIZATION, "V"));
  EXPECT_EQ(1, counts_.profiles);
  EXPECT_EQ("alice", second.name);
  EXPECT_EQ(std::set<std::string>({ "view" }), second.permissions);
  EXPECT_EQ(std::set<std::string>({ "cardio" }), second.authorizedLabels);
  EXPECT_EQ(TokenType_HttpHeader, second.tokenType);
  EXPECT_EQ("authorization", second.tokenKey);
  EXPECT_EQ("V", second.tokenValue);

  // The same entry reached with a token of another kind carries that kind
  UserProfile third;
  // The key holds the token's key and value but not its kind, so this is a hit on the first entry.
  // The kind must come from the current call, or a header token's profile would be given to a GET
  // argument.
  ASSERT_TRUE(cached_->GetUserProfile(validity, third, Token(TokenType_GetArgument, "authorization"), "V"));
  EXPECT_EQ(TokenType_GetArgument, third.tokenType);
  EXPECT_EQ(1, counts_.profiles);

  Cache().Forget("user-profile|authorization|V");
  UserProfile fourth;
  ASSERT_TRUE(cached_->GetUserProfile(validity, fourth, AUTHORIZATION, "V"));
  // With the entry removed, the back-end is asked a second time.
  EXPECT_EQ(2, counts_.profiles);
}


// ReadUserProfile() gives access through a lease instead of filling a caller's copy. The checks
// are that it yields the same content, and that a lease stays right while others are taken and the
// cache changes.
TEST_F(CachedAuthorizationServiceTest, AProfileReadInPlaceIsTheOneThatGetUserProfileGives)
{
  inner_->profile.name = "alice";
  inner_->profile.permissions = { "view" };
  inner_->profile.authorizedLabels = { "cardio" };

  // Permissions and labels are the same for every profile in this test, so only the name and the
  // three token fields are passed in.
  auto expectProfile = [] (const UserProfile& profile, const std::string& name, TokenType type,
                           const std::string& key, const std::string& value)
  {
    EXPECT_EQ(name, profile.name);
    EXPECT_EQ(std::set<std::string>({ "view" }), profile.permissions);
    EXPECT_EQ(std::set<std::string>({ "cardio" }), profile.authorizedLabels);
    EXPECT_EQ(type, profile.tokenType);
    EXPECT_EQ(key, profile.tokenKey);
    EXPECT_EQ(value, profile.tokenValue);
  };

  unsigned int validity = 0;
  IAuthorizationService::ProfileLease loaded;
  // This first read is a miss, so the lease is filled from the back-end's answer. The scripted
  // validity is 0, which stores the profile without expiry and lets the reads below hit.
  ASSERT_TRUE(cached_->ReadUserProfile(validity, loaded, AUTHORIZATION, "V"));
  expectProfile(loaded.Get(), "alice", TokenType_HttpHeader, "authorization", "V");

  // From the cache, twice, and for a token of another kind under the same key, all held at once
  IAuthorizationService::ProfileLease hit, again, otherKind;
  ASSERT_TRUE(cached_->ReadUserProfile(validity, hit, AUTHORIZATION, "V"));
  ASSERT_TRUE(cached_->ReadUserProfile(validity, again, AUTHORIZATION, "V"));
  ASSERT_TRUE(cached_->ReadUserProfile(validity, otherKind, Token(TokenType_GetArgument, "authorization"), "V"));
  EXPECT_EQ(1, counts_.profiles);
  EXPECT_EQ(0u, validity);
  expectProfile(hit.Get(), "alice", TokenType_HttpHeader, "authorization", "V");
  expectProfile(again.Get(), "alice", TokenType_HttpHeader, "authorization", "V");
  expectProfile(otherKind.Get(), "alice", TokenType_GetArgument, "authorization", "V");

  // More users at once than a thread keeps: every lease keeps its own profile
  std::vector<std::unique_ptr<IAuthorizationService::ProfileLease> > leases;
  // Six token values give six keys, hence six misses. All leases are held before any is checked:
  // checking inside this loop would not notice a later read overwriting an earlier lease.
  for (int i = 0; i < 6; i++)
  {
    leases.emplace_back(new IAuthorizationService::ProfileLease);
    ASSERT_TRUE(cached_->ReadUserProfile(validity, *leases.back(), AUTHORIZATION, "T" + std::to_string(i)));
  }
  for (int i = 0; i < 6; i++)
  {
    expectProfile(leases[i]->Get(), "alice", TokenType_HttpHeader, "authorization", "T" + std::to_string(i));
  }
  // The older lease has to survive the six loads as well.
  expectProfile(hit.Get(), "alice", TokenType_HttpHeader, "authorization", "V");
  leases.clear();

  // Another text under the key is another profile; a miss asks the back-end again
  Cache().Store("user-profile|authorization|V",
                R"({"authorized-labels":["cardio"],"name":"carol","permissions":["view"]})", 0);
  IAuthorizationService::ProfileLease changed;
  ASSERT_TRUE(cached_->ReadUserProfile(validity, changed, AUTHORIZATION, "V"));
  expectProfile(changed.Get(), "carol", TokenType_HttpHeader, "authorization", "V");
  // Replacing the entry does not reach a lease already handed out: it still shows the profile it
  // was given.
  expectProfile(hit.Get(), "alice", TokenType_HttpHeader, "authorization", "V");

  // 7 at this point: one load for V and six for T0 to T5. The replaced text was read from the
  // cache and added none, so the reload below makes it 8.
  const int before = counts_.profiles;
  Cache().Forget("user-profile|authorization|V");
  IAuthorizationService::ProfileLease reloaded;
  ASSERT_TRUE(cached_->ReadUserProfile(validity, reloaded, AUTHORIZATION, "V"));
  EXPECT_EQ(before + 1, counts_.profiles);
  expectProfile(reloaded.Get(), "alice", TokenType_HttpHeader, "authorization", "V");

  // No profile: false, and the lease gives an empty one
  inner_->profileFound = false;
  IAuthorizationService::ProfileLease missing;
  // W has not been used before, so no cached entry can answer and the back-end's refusal decides.
  EXPECT_FALSE(cached_->ReadUserProfile(validity, missing, AUTHORIZATION, "W"));
  EXPECT_TRUE(missing.Get().name.empty());
  EXPECT_TRUE(missing.Get().authorizedLabels.empty());
  EXPECT_EQ(TokenType_None, missing.Get().tokenType);
}


// Checks identity, not just equal content: hits on an unchanged text must give the same object, so
// the text is not turned into a new profile on each read.
TEST_F(CachedAuthorizationServiceTest, HitsShareTheOneProfileThatTheCacheKeepsForItsText)
{
  inner_->profile.name = "alice";
  inner_->profile.authorizedLabels = { "cardio" };

  // A profile that this process loaded, and a text that another one stored (read once, then shared)
  unsigned int validity = 0;
  IAuthorizationService::ProfileLease loaded, first, again, second;
  ASSERT_TRUE(cached_->ReadUserProfile(validity, loaded, AUTHORIZATION, "V"));
  ASSERT_TRUE(cached_->ReadUserProfile(validity, first, AUTHORIZATION, "V"));
  ASSERT_TRUE(cached_->ReadUserProfile(validity, again, AUTHORIZATION, "V"));
  // Comparing addresses is what proves the sharing; two separately built profiles with the same
  // content would fail here.
  EXPECT_EQ(&first.Get(), &again.Get());

  Cache().Store("user-profile|authorization|V",
                R"({"authorized-labels":["neuro"],"name":"carol","permissions":[]})", 0);
  ASSERT_TRUE(cached_->ReadUserProfile(validity, second, AUTHORIZATION, "V"));
  IAuthorizationService::ProfileLease third;
  ASSERT_TRUE(cached_->ReadUserProfile(validity, third, AUTHORIZATION, "V"));
  EXPECT_EQ("carol", second.Get().name);
  // The same holds for a text put into the cache from outside: the first read builds the profile
  // and the next one reuses it.
  EXPECT_EQ(&second.Get(), &third.Get());

  // A lease keeps its profile whole after the cache dropped or replaced it
  Cache().Forget("user-profile|authorization|V");
  // The entry has been replaced and then removed, yet both leases still show their own profile. A
  // profile must therefore live as long as a lease refers to it, not as long as its entry.
  EXPECT_EQ("alice", first.Get().name);
  EXPECT_EQ(std::set<std::string>({ "cardio" }), first.Get().authorizedLabels);
  EXPECT_EQ(std::set<std::string>({ "neuro" }), third.Get().authorizedLabels);
  // Still the single load for alice: carol came from the stored text, and reading through held
  // leases asks nobody.
  EXPECT_EQ(1, counts_.profiles);

  // A text that is not a profile is a miss: the back-end is asked
  Cache().Store("user-profile|authorization|V", "not json", 0);
  IAuthorizationService::ProfileLease reloaded;
  // Unreadable text must not surface as an error or an empty profile. It is treated as if the
  // entry were absent, which takes the count from 1 to 2.
  ASSERT_TRUE(cached_->ReadUserProfile(validity, reloaded, AUTHORIZATION, "V"));
  EXPECT_EQ("alice", reloaded.Get().name);
  EXPECT_EQ(2, counts_.profiles);
}


// An expiration of 0 in the store means no expiry, so such a profile stays until it is removed or
// replaced.
TEST_F(CachedAuthorizationServiceTest, ProfileWithoutValidityIsStoredWithoutExpiry)
{
  inner_->profile.name = "bob";
  inner_->profileValidity = 0;

  unsigned int validity = 0;
  UserProfile profile;
  ASSERT_TRUE(cached_->GetUserProfile(validity, profile, AUTHORIZATION, "V"));
  ASSERT_EQ(1u, Cache().GetStores().size());
  EXPECT_EQ(0u, Cache().GetStores()[0].expiration);
}


// Only found profiles are stored. A user who is added later is therefore seen on the next call, at
// the price of one back-end call per attempt.
TEST_F(CachedAuthorizationServiceTest, MissingProfileIsAskedAgain)
{
  inner_->profileFound = false;

  unsigned int validity = 0;
  UserProfile profile;
  EXPECT_FALSE(cached_->GetUserProfile(validity, profile, AUTHORIZATION, "V"));
  EXPECT_FALSE(cached_->GetUserProfile(validity, profile, AUTHORIZATION, "V"));
  EXPECT_EQ(2, counts_.profiles);
  EXPECT_TRUE(Cache().GetStores().empty());
}


// Anonymous profiles are cached as well, in a single entry, because the key has no token part that
// could vary.
TEST_F(CachedAuthorizationServiceTest, AnonymousProfileKey)
{
  unsigned int validity = 0;
  UserProfile profile;
  ASSERT_TRUE(cached_->GetAnonymousUserProfile(validity, profile));
  ASSERT_EQ(1u, Cache().GetStores().size());
  EXPECT_EQ("user-profile|anonymous", Cache().GetStores()[0].key);
}


TEST_F(CachedAuthorizationServiceTest, PermissionIsStoredOnlyWithValidity)
{
  UserProfile profile;
  profile.tokenKey = "authorization";
  profile.tokenValue = "V";

  // The web-service back-end leaves the caller's 0: nothing is stored
  unsigned int validity = 0;
  // Both calls ask the back-end, since the validity is still 0 after the first one and a
  // permission answer with 0 is not stored.
  EXPECT_TRUE(cached_->HasUserPermission(validity, { "view" }, profile));
  EXPECT_TRUE(cached_->HasUserPermission(validity, { "view" }, profile));
  EXPECT_EQ(2, counts_.permissions);
  EXPECT_TRUE(Cache().GetStores().empty());

  // A caller's non-zero validity goes through and the answer is stored under it
  inner_->permissionHeld = false;
  unsigned int given = 20;
  // The scripted back-end leaves the 20 alone, so it becomes the expiration of the stored refusal.
  EXPECT_FALSE(cached_->HasUserPermission(given, { "admin" }, profile));
  ASSERT_EQ(1u, Cache().GetStores().size());
  EXPECT_EQ("admin|authorization|V", Cache().GetStores()[0].key);
  EXPECT_EQ("0", Cache().GetStores()[0].value);
  EXPECT_EQ(20u, Cache().GetStores()[0].expiration);

  inner_->permissionHeld = true;
  // The lookup comes before the validity matters: a caller passing 0 still gets the stored
  // refusal, although the back-end would now agree. The count stays at 3, two calls for view and
  // one for admin.
  EXPECT_FALSE(cached_->HasUserPermission(validity, { "admin" }, profile));
  EXPECT_EQ(3, counts_.permissions);
}


// With nothing to check the answer is true, for a given profile and for the anonymous user alike,
// so callers must not pass an empty set when they mean to demand something.
TEST_F(CachedAuthorizationServiceTest, EmptyPermissionSetNeverReachesTheBackEnd)
{
  unsigned int validity = 0;
  EXPECT_TRUE(cached_->HasUserPermission(validity, {}, UserProfile()));
  EXPECT_TRUE(cached_->HasAnonymousUserPermission(validity, {}));
  EXPECT_EQ(0, counts_.permissions);
}


TEST_F(CachedAuthorizationServiceTest, OtherOperationsAreForwarded)
{
  IAuthorizationService::CreatedToken created;
  EXPECT_TRUE(cached_->CreateToken(created, "t", "", {}, "", 0));
  EXPECT_EQ("created", created.token);

  IAuthorizationService::DecodedToken decoded;
  EXPECT_TRUE(cached_->DecodeToken(decoded, "k", "v"));
  EXPECT_EQ("decoded", decoded.tokenType);

  Json::Value roles;
  EXPECT_TRUE(cached_->GetSettingsRoles(roles));
  EXPECT_EQ("roles", roles.asString());
  // The back-end's exception must come through the cache layer unchanged in kind, not be turned
  // into a false result.
  EXPECT_THROW(cached_->UpdateSettingsRoles(roles, Json::objectValue), Vantiro::VantiroException);

  EXPECT_TRUE(cached_->HasUserProfile());
  EXPECT_FALSE(cached_->HasCreateToken());
  EXPECT_TRUE(cached_->HasTokenValidation());
  // The four operations above, including the one that threw. The capability questions are not
  // counted.
  EXPECT_EQ(4, counts_.forwarded);
  EXPECT_TRUE(Cache().GetStores().empty());
}


// ---- the plug-in's composition: memory cache over the real web-service client

namespace
{
  // The scripted back-end is replaced by real requests to a test server, so the validity travels
  // through the server's answers. Requests are counted at the server, and time moves only when a
  // test changes now_.
  class CachedWebServiceTest : public ::testing::Test
  {
  protected:
    TestWebService server_;
    boost::posix_time::ptime now_{ boost::gregorian::date(2026, 1, 1) };
    // The lambda reads now_ each time it is called, so adding seconds to now_ is enough to age the
    // entries. It captures the fixture, which must outlive the cache; service_ is declared last
    // and so is destroyed first.
    MemoryCache::Factory factory_{ 10000, [this] { return now_; } };
    std::unique_ptr<CachedAuthorizationService> service_;

    bool IsGranted(const std::string& token)
    {
      // A fresh 0 on every call keeps an earlier validity from leaking into the next question.
      unsigned int validity = 0;
      return service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, token);
    }

    bool GetProfile(UserProfile& profile, const std::string& token)
    {
      unsigned int validity = 0;
      return service_->GetUserProfile(validity, profile, AUTHORIZATION, token);
    }

    // Both helpers count requests that reached the server, so an answer served from the cache
    // leaves them unchanged.
    size_t Validations() const { return server_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH); }
    size_t Profiles() const { return server_.CountRequests(TestWebService::USER_PROFILE_PATH); }

    void SetUp() override
    {
      Vantiro::HttpClient::GlobalInitialize();
      VantiroTests::TestHost::Get().Reset();
      std::unique_ptr<BaseAuthorizationService> web(new AuthorizationWebService(
        server_.GetTokenValidationUrl(), server_.GetTokenCreationBaseUrl(), server_.GetUserProfileUrl(),
        server_.GetTokenDecoderUrl(), server_.GetSettingsRolesUrl()));
      service_.reset(new CachedAuthorizationService(std::move(web), factory_));
    }
  };
}


// The rules of the cache are tabled above against a scripted back-end; here the validity comes
// from the service's answers: a grant or a profile is reused while it lasts and asked again once it
// runs out, and neither a validity of 0 nor a failed exchange is kept.
TEST_F(CachedWebServiceTest, AnswersAreReusedForTheValidityTheServiceGives)
{
  server_.AnswerTokenValidation(true, 30);
  server_.AddUserProfile("V1", "alice", { "view" }, { "cardio" }, 30);
  server_.AddUserProfile("V2", "bob", { "all" }, { "*" }, 60);

  // Three rounds over three keys make nine questions but only three requests: one validation and
  // two profiles, all in the first round.
  for (int i = 0; i < 3; i++)
  {
    EXPECT_TRUE(IsGranted("V"));

    UserProfile alice;
    ASSERT_TRUE(GetProfile(alice, "V1"));
    EXPECT_EQ("alice", alice.name);
    EXPECT_EQ("V1", alice.tokenValue);

    UserProfile bob;
    ASSERT_TRUE(GetProfile(bob, "V2"));
    EXPECT_EQ("bob", bob.name);
  }
  EXPECT_EQ(1u, Validations());
  EXPECT_EQ(2u, Profiles());

  // Up to the last second of the validity, then asked again
  UserProfile profile;
  // 29 of 30 seconds have passed, so the entries must still answer.
  now_ += boost::posix_time::seconds(29);
  EXPECT_TRUE(IsGranted("V"));
  EXPECT_TRUE(GetProfile(profile, "V1"));
  EXPECT_EQ(1u, Validations());
  EXPECT_EQ(2u, Profiles());

  // At exactly 30 seconds the entry no longer counts as valid. The grant and V1 are asked again,
  // giving 2 validations and 3 profiles, while V2 with its 60 seconds is still served from the
  // cache.
  now_ += boost::posix_time::seconds(1);
  EXPECT_TRUE(IsGranted("V"));
  EXPECT_TRUE(GetProfile(profile, "V1"));
  EXPECT_TRUE(GetProfile(profile, "V2"));
  EXPECT_EQ(2u, Validations());
  EXPECT_EQ(3u, Profiles());

  // A validity of 0 reaches the service each time
  server_.AnswerTokenValidation(true, 0);
  for (int i = 0; i < 3; i++)
  {
    // W is used because V still has a live entry from the request above. Three uncached calls take
    // the count from 2 to 5.
    EXPECT_TRUE(IsGranted("W"));
  }
  EXPECT_EQ(5u, Validations());

  // So does a failed profile
  server_.SetTextAnswer("POST", TestWebService::USER_PROFILE_PATH, 500, "{}");
  for (int i = 0; i < 2; i++)
  {
    // The failed exchange comes back as false, not as an exception, and leaves no entry: two
    // attempts take the count from 3 to 5.
    EXPECT_FALSE(GetProfile(profile, "X"));
  }
  EXPECT_EQ(5u, Profiles());
}


// Eight threads ask for the same grant and profile through one service object. Every answer must
// be right, and the number of requests must stay far below the number of questions.
TEST_F(CachedWebServiceTest, ConcurrentCallersShareTheCache)
{
  server_.AnswerTokenValidation(true, 60);
  server_.AddUserProfile("V", "alice", { "view" }, { "cardio" }, 60);

  std::atomic<int> granted(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
  {
    // The lambda uses locals of the test by reference, so all threads must be joined before the
    // test returns.
    threads.emplace_back([&]
    {
      for (int j = 0; j < 20; j++)
      {
        unsigned int validity = 0;
        UserProfile profile;
        // A round counts only if all three conditions hold, so one wrong answer in any thread
        // makes the total fall short of 8 times 20, which is 160.
        if (service_->IsGranted(validity, VantiroPluginHttpMethod_Get, STUDY, AUTHORIZATION, "V") &&
            service_->GetUserProfile(validity, profile, AUTHORIZATION, "V") &&
            profile.name == "alice")
        {
          granted++;
        }
      }
    });
  }

  for (std::thread& t : threads)
  {
    t.join();
  }

  EXPECT_EQ(160, granted.load());
  // Callers that missed at the same time may all have asked; later ones were served from the cache
  EXPECT_LE(server_.CountRequests(TestWebService::TOKEN_VALIDATION_PATH), 8u);
  // At most one miss per thread: once a thread has finished its first round the entry is stored,
  // and now_ stands still, so it cannot expire during the remaining 19.
  EXPECT_LE(server_.CountRequests(TestWebService::USER_PROFILE_PATH), 8u);
}
