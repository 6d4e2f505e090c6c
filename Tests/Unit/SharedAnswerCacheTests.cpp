/*
 * Tests how several servers share authorization answers through one store without trusting what
 * that store returns, together with the keyed hash, the option parser and the revocation memory
 * behind it. The cache tests run two caches with separate local memories against one in-memory
 * store, with a clock that moves when a test changes it. An answer goes from one cache into the
 * store, and the other cache checks its signature, expiry and standing before using it. The tests
 * bring about revocations by hand, by recording them, raising the store's generation or both, and
 * the order of these steps with clock changes decides the expected result.
 */
#include "Framework/Toolbox.h"
#include "Plugin/WebService/CachedAuthorizationService.h"
#include "Plugin/SharedLayer/KeyedHash.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Plugin/SharedLayer/RedisSettings.h"
#include "Plugin/SharedLayer/SharedAnswerCache.h"
#include "Plugin/SharedLayer/SharedLayerRevocations.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace VantiroPlugins;

namespace
{
  const char* const SECRET = "0123456789abcdef-test-secret";
  const char* const PREFIX = "test:";

  /** The shared store in memory, as several servers would see it. */
  class FakeSharedStore : public ISharedAnswerStore
  {
  public:
    // Token hash key, then field, then signed payload. Tests read, clear and rewrite this map
    // directly to play the part of anyone else who can write to the store.
    std::map<std::string, std::map<std::string, std::string> > hashes;
    // Recording a revocation below does not change this number. A test that wants local answers
    // hidden has to raise it itself.
    uint64_t generation = 0;
    // Remembers up to 100 revocations, for as long as a shared answer may stay valid.
    // MAXIMAL_VALIDITY is in seconds while the clock is in milliseconds, hence the factor 1000,
    // and the cast makes the product 64 bits wide.
    SharedLayerRevocations revocations{ 100, 1000 * static_cast<int64_t>(MAXIMAL_VALIDITY) };
    unsigned int fetches = 0;
    unsigned int puts = 0;
    uint32_t lastSeconds = 0;

    // Counts the request before the lookup, so a miss counts too. An unchanged counter therefore
    // proves that the store was not asked at all.
    bool Fetch(std::string& payload, const std::string& key, const std::string& field) override
    {
      fetches++;
      auto hash = hashes.find(key);
      if (hash == hashes.end() || hash->second.count(field) == 0)
      {
        return false;
      }
      payload = hash->second[field];
      return true;
    }

    // Records the lifetime but does not act on it: an entry stays until it is removed or cleared.
    // A refusal of an old answer in these tests thus comes from the cache's own check of time, not
    // from the store dropping the entry.
    void Put(const std::string& key, const std::string& field, const std::string& payload, uint32_t seconds) override
    {
      puts++;
      lastSeconds = seconds;
      hashes[key][field] = payload;
    }

    void Remove(const std::string& key, const std::string& field) override
    {
      // Erases the field but leaves its hash in place, even when empty. Tests rely on this when
      // they look at hashes.begin()->second.empty() after a refused answer was dropped.
      hashes[key].erase(field);
    }

    uint64_t GetGeneration() const override { return generation; }

    Standing GetStanding(const std::string& tokenDigest, int64_t askedAt) const override
    {
      return revocations.GetStanding(tokenDigest, askedAt);
    }

    // Writes out hash keys, field names and payloads alike, so that one search shows whether a
    // token appears in clear in any of the three.
    std::string Dump() const
    {
      std::string result;
      for (const auto& hash : hashes)
      {
        result += hash.first + "\n";
        for (const auto& field : hash.second)
        {
          result += field.first + "=" + field.second + "\n";
        }
      }
      return result;
    }

    // Needs exactly one hash with one field, so a test clears the store and stores one answer
    // first. It returns a reference, which lets a test alter the stored payload in place.
    std::string& OnlyPayload()
    {
      EXPECT_EQ(1u, hashes.size());
      EXPECT_EQ(1u, hashes.begin()->second.size());
      return hashes.begin()->second.begin()->second;
    }
  };


  /** Two servers: each its own local caches, one shared store. */
  class SharedAnswerCacheTest : public ::testing::Test
  {
  protected:
    std::shared_ptr<FakeSharedStore> store_ = std::make_shared<FakeSharedStore>();
    std::shared_ptr<const KeyedHash> hash_ = std::make_shared<KeyedHash>(SECRET);
    // The caches read this through a lambda that captures the fixture, so adding to it moves the
    // time for each of them at once.
    int64_t now_ = 1000000000;   // milliseconds
    MemoryCache::Factory localA_{ 100 };
    MemoryCache::Factory localB_{ 100 };
    // Declared after the store, the hash and the local factories, and therefore destroyed before
    // them.
    std::unique_ptr<ICache> a_;
    std::unique_ptr<ICache> b_;

    // Also called by a test that replaces store_ halfway, since the caches must then be built
    // again on the new store.
    void SetUp() override
    {
      a_ = MakeFactory(localA_).Create();
      b_ = MakeFactory(localB_).Create();
    }

    // Hands over the store_ and hash_ of the moment of the call. No previous secret is given here;
    // the rotation test builds its own factory for that.
    SharedAnswerCache::Factory MakeFactory(ICacheFactory& local)
    {
      return SharedAnswerCache::Factory(local, store_, hash_, PREFIX, [this]() { return now_; });
    }
  };
}


TEST(KeyedHash, ComputesHmacSha256InLowercaseHexadecimal)
{
  // RFC 4231, test case 2
  EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            KeyedHash("Jefe").Compute("what do ya want for nothing?"));
  // Equal texts, a difference in the last character, and a text that is a prefix of the other: a
  // comparison over the shorter length alone would wrongly accept the third pair.
  EXPECT_TRUE(KeyedHash::AreEqual("abc", "abc"));
  EXPECT_FALSE(KeyedHash::AreEqual("abc", "abd"));
  EXPECT_FALSE(KeyedHash::AreEqual("abc", "abcd"));
}


TEST(RedisSettings, ReadsTheOptionOrSaysWhyNot)
{
  // A JSON member without braces, to be spliced into the rows below. Its value has 16 characters
  // and is accepted, whereas "short" is refused.
  const std::string secret = "\"Secret\": \"0123456789abcdef\"";

  struct Case
  {
    std::string option;
    bool usable;
    std::string host;
    int port;
    int database;
    std::string username;
    std::string password;
    std::string reason;   // a part of the reason when not usable
  };

  const Case cases[] = {
    { "{\"Url\": \"redis://127.0.0.1:6379\", " + secret + "}", true, "127.0.0.1", 6379, 0, "", "", "" },
    { "{\"Url\": \"redis://cache.local\", " + secret + "}", true, "cache.local", 6379, 0, "", "", "" },
    { "{\"Url\": \"redis://:p%40ss@10.0.0.5:7000/3\", " + secret + "}", true, "10.0.0.5", 7000, 3, "", "p@ss", "" },
    { "{\"Url\": \"redis://vantiro:pw@h:1/0\", " + secret + "}", true, "h", 1, 0, "vantiro", "pw", "" },
    { "{\"Url\": \"redis://pw@h\", \"Password\": \"other\", " + secret + "}", true, "h", 6379, 0, "", "other", "" },
    { "{\"Url\": \"redis://[::1]:6380\", " + secret + "}", true, "::1", 6380, 0, "", "", "" },
    { "{\"Url\": \"rediss://h:6379\", " + secret + "}", false, "", 0, 0, "", "", "TLS" },
    { "{\"Url\": \"http://h:6379\", " + secret + "}", false, "", 0, 0, "", "", "redis://" },
    { "{\"Url\": \"redis://h:0\", " + secret + "}", false, "", 0, 0, "", "", "port" },
    { "{\"Url\": \"redis://h:70000\", " + secret + "}", false, "", 0, 0, "", "", "port" },
    { "{\"Url\": \"redis://h:12ab\", " + secret + "}", false, "", 0, 0, "", "", "port" },
    { "{\"Url\": \"redis://h/db\", " + secret + "}", false, "", 0, 0, "", "", "database" },
    { "{\"Url\": \"redis://:6379\", " + secret + "}", false, "", 0, 0, "", "", "no host" },
    { "{\"Url\": \"redis://h;rm:1\", " + secret + "}", false, "", 0, 0, "", "", "host" },
    { "{\"Url\": \"redis://%zz@h\", " + secret + "}", false, "", 0, 0, "", "", "percent" },
    { "{\"Url\": 6379, " + secret + "}", false, "", 0, 0, "", "", "Url" },
    { "{" + secret + "}", false, "", 0, 0, "", "", "Url" },
    { "\"redis://h\"", false, "", 0, 0, "", "", "object" },
    { "{\"Url\": \"redis://h\"}", false, "", 0, 0, "", "", "Secret" },
    { "{\"Url\": \"redis://h\", \"Secret\": \"short\"}", false, "", 0, 0, "", "", "Secret" },
    { "{\"Url\": \"redis://h\", \"KeyPrefix\": 1, " + secret + "}", false, "", 0, 0, "", "", "KeyPrefix" },
    { "{\"Url\": \"redis://h\", \"TimeoutMs\": 0, " + secret + "}", false, "", 0, 0, "", "", "TimeoutMs" },
    { "{\"Url\": \"redis://h\", \"TimeoutMs\": 5000, " + secret + "}", false, "", 0, 0, "", "", "TimeoutMs" },
    { "{\"Url\": \"redis://h\", \"PreviousSecret\": \"0123456789abcdef\", " + secret + "}", false, "", 0, 0, "", "",
      "PreviousSecret" },
    { "{\"Url\": \"redis://h\", \"PreviousSecret\": \"short\", " + secret + "}", false, "", 0, 0, "", "", "PreviousSecret" },
    { "{\"Url\": \"redis://h\", \"PreviousSecret\": \"fedcba9876543210\", " + secret + "}", true, "h", 6379, 0, "", "", "" },
    { "{\"Url\": \"redis://h\", \"CutOffSeconds\": 1, " + secret + "}", false, "", 0, 0, "", "", "CutOffSeconds" },
    { "{\"Url\": \"redis://h\", \"CutOffSeconds\": \"5\", " + secret + "}", false, "", 0, 0, "", "", "CutOffSeconds" },
    { "{\"Url\": \"redis://h\", \"CutOffSeconds\": 3601, " + secret + "}", false, "", 0, 0, "", "", "CutOffSeconds" },
    { "{\"Url\": \"redis://h\", \"CutOffSeconds\": 2, " + secret + "}", true, "h", 6379, 0, "", "", "" },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.option);

    Json::Value option;
    // A row that is not valid JSON would test nothing about the settings, so it ends the test
    // here. The bare string row has to pass this step to be refused by Parse as not being an
    // object.
    ASSERT_TRUE(Vantiro::Toolbox::ReadJson(option, c.option));

    RedisSettings settings;
    std::string reason;
    ASSERT_EQ(c.usable, RedisSettings::Parse(settings, reason, option)) << reason;

    if (c.usable)
    {
      EXPECT_EQ(c.host, settings.host);
      EXPECT_EQ(c.port, settings.port);
      EXPECT_EQ(c.database, settings.database);
      EXPECT_EQ(c.username, settings.username);
      EXPECT_EQ(c.password, settings.password);
      // The description must not reveal the password. Searching for an empty password would match
      // at position 0 and fail the check, so a control character that should not occur is searched
      // for instead.
      EXPECT_EQ(std::string::npos, settings.Describe().find(settings.password.empty() ? "\x01" : settings.password));
    }
    else
    {
      // Looks for a part of the text, so the wording of a reason may change as long as it still
      // names the offending member or URL part.
      EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
    }
  }
}


// Gives just the two required members, so the other values checked come from the defaults.
TEST(RedisSettings, DefaultsToAPrefixAndTensOfMilliseconds)
{
  Json::Value option;
  option["Url"] = "redis://h";
  option["Secret"] = "0123456789abcdef";

  RedisSettings settings;
  std::string reason;
  ASSERT_TRUE(RedisSettings::Parse(settings, reason, option));
  EXPECT_EQ("vantiro:", settings.keyPrefix);
  EXPECT_EQ(50u, settings.timeoutMs);
  EXPECT_EQ(5u, settings.cutOffSeconds);
  EXPECT_TRUE(settings.previousSecret.empty());
  EXPECT_EQ("h:6379/0", settings.Describe());
}


TEST_F(SharedAnswerCacheTest, WhileTheSecretIsRotatedBothSecretsAreReadAndTheNewOneWrites)
{
  // Plays a rotation in which three servers use one store at once. Answers must flow from the old
  // secret to the rotating server and from there to the finished one, while the old and finished
  // servers cannot read each other's.
  const std::shared_ptr<const KeyedHash> next = std::make_shared<KeyedHash>("the-next-secret-of-the-site");
  MemoryCache::Factory localRotated{ 100 }, localNext{ 100 };

  // A server still on the secret, one rotating to the next, one done with it
  std::unique_ptr<ICache> before = MakeFactory(localA_).Create();
  // The extra last argument is the previous secret: it is accepted for reading, while next is used
  // for writing.
  std::unique_ptr<ICache> rotating =
    SharedAnswerCache::Factory(localRotated, store_, next, PREFIX, [this]() { return now_; }, hash_).Create();
  std::unique_ptr<ICache> after = SharedAnswerCache::Factory(localNext, store_, next, PREFIX, [this]() { return now_; }).Create();

  std::string value;
  before->Store("user-profile|token|old-writer", "{\"name\":\"carla\"}", 60);
  EXPECT_TRUE(rotating->Retrieve(value, "user-profile|token|old-writer"));
  EXPECT_EQ("{\"name\":\"carla\"}", value);
  EXPECT_FALSE(after->Retrieve(value, "user-profile|token|old-writer"));

  rotating->Store("user-profile|token|new-writer", "{\"name\":\"dora\"}", 60);
  EXPECT_TRUE(after->Retrieve(value, "user-profile|token|new-writer"));
  EXPECT_FALSE(before->Retrieve(value, "user-profile|token|new-writer"));   // asks the web service instead
  // The hash key depends on the secret, so its presence under next and absence under hash_ shows
  // that the rotating server wrote once, not under both secrets.
  EXPECT_EQ(1u, store_->hashes.count(SharedAnswerCache::GetTokenHashKey(PREFIX, *next, "new-writer")));
  EXPECT_EQ(0u, store_->hashes.count(SharedAnswerCache::GetTokenHashKey(PREFIX, *hash_, "new-writer")));

  // A revocation named under the previous secret holds for what was shared under it
  before->Store("user-profile|token|revoked", "{}", 60);
  // The answer must be older than the revocation. One asked for in the same millisecond as the
  // revocation would still be trusted.
  now_ += 1000;
  // The digest is made with the previous secret. The rotating server must therefore ask for the
  // standing under the secret the answer was shared with, as a digest made with next would not
  // match.
  store_->revocations.Revoke(hash_->Compute("revoked"), now_, now_);
  EXPECT_FALSE(rotating->Retrieve(value, "user-profile|token|revoked"));
}


TEST_F(SharedAnswerCacheTest, AnAnswerStoredByOneServerIsFoundByTheOtherWithoutAnyTokenInClear)
{
  const std::string key = "user-profile|token|secret-token-value";
  a_->Store(key, "{\"name\":\"carla\"}", 60);

  std::string value;
  ASSERT_TRUE(b_->Retrieve(value, key));
  EXPECT_EQ("{\"name\":\"carla\"}", value);

  EXPECT_EQ(std::string::npos, store_->Dump().find("secret-token-value"));
  EXPECT_EQ(1u, store_->hashes.count(SharedAnswerCache::GetTokenHashKey(PREFIX, *hash_, "secret-token-value")));

  // Kept locally afterwards: the store is not asked again
  const unsigned int fetches = store_->fetches;
  // The counter was read after the first retrieval, so it already includes that fetch; this second
  // one has to be served from the local cache of b_.
  ASSERT_TRUE(b_->Retrieve(value, key));
  EXPECT_EQ(fetches, store_->fetches);
}


TEST_F(SharedAnswerCacheTest, TheAnswersOfOneTokenShareOneHashWhateverTheirKind)
{
  // Keys as the cached authorization service makes them ("|" in a value is "%7C")
  a_->Store("user-profile|token|a%7Cb%25c", "{}", 60);
  a_->Store("1|1|X|token|a%7Cb%25c", "1", 60);
  a_->Store("view|token|a%7Cb%25c", "1", 60);
  a_->Store("user-profile|token|other", "{}", 60);

  ASSERT_EQ(2u, store_->hashes.size());
  // The hash key is computed from the decoded value: "a%7Cb%25c" in a cache key stands for
  // "a|b%c". Three kinds of question give three fields in one hash, so dropping that hash drops
  // the token's shared answers together.
  EXPECT_EQ(3u, store_->hashes[SharedAnswerCache::GetTokenHashKey(PREFIX, *hash_, "a|b%c")].size());
  EXPECT_EQ("a|b%c", SharedAnswerCache::ExtractTokenValue("1|1|X|token|a%7Cb%25c"));
}


TEST_F(SharedAnswerCacheTest, AnAnswerWithoutValidityStaysLocal)
{
  // A validity of 0 still allows local use by the server that asked, but gives the shared copy no
  // lifetime, so nothing may be put into the store.
  a_->Store("user-profile|token|v", "{}", 0);

  std::string value;
  EXPECT_TRUE(a_->Retrieve(value, "user-profile|token|v"));
  EXPECT_FALSE(b_->Retrieve(value, "user-profile|token|v"));
  EXPECT_EQ(0u, store_->puts);
}


TEST_F(SharedAnswerCacheTest, WhatTheStoreGivesBackIsUsedOnlyWhenSignedByTheSecretAndNotExpired)
{
  const std::string key = "1|1|X|token|v";

  struct Case
  {
    const char* what;
    std::function<void(std::string& payload)> tamper;
  };

  KeyedHash otherSecret("another-secret-of-16-characters");

  // The edits rely on a payload of the form signature:asked:expiry:value. Taking S:1000:2000:1 as
  // an illustration, the changed value gives S:1000:2000:0, the earlier asking S:000:2000:1, the
  // later expiry S:1000:92000:1 and the old form S:2000:1. As the signature S stays the same in
  // these four, it has to cover the times as well as the value.
  const Case cases[] = {
    { "garbage", [](std::string& p) { p = "garbage"; } },
    { "empty", [](std::string& p) { p.clear(); } },
    { "the value changed", [](std::string& p) { p[p.size() - 1] = (p[p.size() - 1] == '1' ? '0' : '1'); } },
    { "an earlier time of asking", [](std::string& p) { p.erase(p.find(':') + 1, 1); } },
    { "a later expiry", [](std::string& p) { p.insert(p.find(':', p.find(':') + 1) + 1, "9"); } },
    { "a signature of another secret", [&otherSecret](std::string& p) {
        p = otherSecret.Compute("x") + p.substr(p.find(':')); } },
    { "a number that is no number", [](std::string& p) { p = p.substr(0, p.find(':')) + ":-5:-5:1"; } },
    { "the old form without the time of asking", [](std::string& p) { p.erase(p.find(':'), p.find(':', p.find(':') + 1) - p.find(':')); } },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Leaves one payload for OnlyPayload. The cache b_ needs no reset, because it refuses the
    // answer in each case and so has no local copy that could hide the next one.
    store_->hashes.clear();
    a_->Store(key, "1", 60);
    c.tamper(store_->OnlyPayload());

    std::string value;
    EXPECT_FALSE(b_->Retrieve(value, key));
    EXPECT_TRUE(store_->hashes.begin()->second.empty());   // dropped from the store
  }

  // An answer moved to the field of another question is not believed either
  store_->hashes.clear();
  a_->Store("1|1|X|token|v", "1", 60);
  // A copy, not a reference, because the loop below overwrites the field it was read from.
  const std::string payload = store_->OnlyPayload();
  // Same token, so this lands in the same hash as a second field. The loop then puts the genuine
  // "1" for X into the field for Y. Its signature is intact, so it can be refused only if the
  // question is part of what is signed.
  a_->Store("1|1|Y|token|v", "0", 60);
  for (auto& field : store_->hashes.begin()->second)
  {
    field.second = payload;
  }
  std::string value;
  EXPECT_FALSE(b_->Retrieve(value, "1|1|Y|token|v"));
}


TEST_F(SharedAnswerCacheTest, AnExpiredSharedAnswerIsNotUsedAndAFreshOneOnlyForItsRemainingValidity)
{
  const std::string key = "1|1|X|token|v";
  a_->Store(key, "1", 60);

  // 45 of the 60 seconds have passed, so the shared answer is still usable, for 15 more seconds.
  now_ += 45000;
  std::string value;
  ASSERT_TRUE(b_->Retrieve(value, key));

  // A fresh cache has to ask the store. The caches a_ and b_ may hold local copies, and their
  // MemoryCache factories are not given the test clock.
  std::unique_ptr<ICache> c = MakeFactory(localA_).Create();
  // Exactly 60 seconds after storing: the expiry itself already counts as expired.
  now_ += 15000;
  EXPECT_FALSE(c->Retrieve(value, key));
}


TEST_F(SharedAnswerCacheTest, ARevocationHidesEveryLocalAnswerAndDropsAnAnswerFetchedAcrossIt)
{
  a_->Store("user-profile|token|v", "{}", 60);
  store_->hashes.clear();   // as when a revocation deleted the shared copy

  // No revocation of this token is recorded, so the changed generation alone must hide the local
  // answer. The store was emptied first, as it could otherwise supply the answer again.
  store_->generation++;
  std::string value;
  EXPECT_FALSE(a_->Retrieve(value, "user-profile|token|v"));

  // A miss, then a revocation while the web service answers, then the store
  ASSERT_FALSE(a_->Retrieve(value, "user-profile|token|w"));
  const unsigned int puts = store_->puts;
  // The generation changes between the miss and the store, so the answer may predate the
  // revocation. It must be kept neither locally nor in the store, which the two checks below
  // confirm.
  store_->generation++;
  a_->Store("user-profile|token|w", "{}", 60);
  EXPECT_FALSE(a_->Retrieve(value, "user-profile|token|w"));
  EXPECT_EQ(puts, store_->puts);
}


TEST_F(SharedAnswerCacheTest, TwoCachedServicesAskTheirWebServiceOnceForOneToken)
{
  // Answers nothing but profiles and counts how often it is asked. The other overrides are there
  // to make the class concrete.
  class CountingService : public BaseAuthorizationService
  {
  public:
    unsigned int profiles = 0;

  protected:
    bool IsGrantedInternal(unsigned int&, VantiroPluginHttpMethod, const AccessedResource&,
                           const Token*, const std::string&) override { return false; }
    bool GetUserProfileInternal(unsigned int& validity, UserProfile& profile, const Token*,
                                const std::string&) override
    {
      profiles++;
      // Must not be 0, or the profile would stay local and the second server would have to ask its
      // own service.
      validity = 60;
      profile.name = "carla";
      profile.permissions.insert("view");
      return true;
    }
    bool HasUserPermissionInternal(unsigned int&, const std::string&, const UserProfile&) override { return false; }

  public:
    bool CreateToken(CreatedToken&, const std::string&, const std::string&, const std::list<VantiroResource>&,
                     const std::string&, const uint64_t&) override { return false; }
    bool DecodeToken(DecodedToken&, const std::string&, const std::string&) override { return false; }
    bool HasUserProfile() const override { return true; }
    bool HasCreateToken() const override { return false; }
    bool HasTokenValidation() const override { return false; }
    bool GetSettingsRoles(Json::Value&) override { return false; }
    bool UpdateSettingsRoles(Json::Value&, const Json::Value&) override { return false; }
  };

  // Plain pointers kept to read the counters later. The cached services own the objects, so the
  // pointers are valid as long as serverA and serverB live.
  CountingService* innerA = new CountingService;
  CountingService* innerB = new CountingService;
  SharedAnswerCache::Factory factoryA = MakeFactory(localA_);
  SharedAnswerCache::Factory factoryB = MakeFactory(localB_);
  CachedAuthorizationService serverA(std::unique_ptr<BaseAuthorizationService>(innerA), factoryA);
  CachedAuthorizationService serverB(std::unique_ptr<BaseAuthorizationService>(innerB), factoryB);

  const Token token(TokenType_HttpHeader, "token");
  unsigned int validity = 0;
  IAuthorizationService::UserProfile profile;
  ASSERT_TRUE(serverA.GetUserProfile(validity, profile, token, "carla-token"));
  ASSERT_TRUE(serverB.GetUserProfile(validity, profile, token, "carla-token"));

  EXPECT_EQ(1u, innerA->profiles);
  EXPECT_EQ(0u, innerB->profiles);
  EXPECT_EQ("carla", profile.name);
  // CountingService does not set tokenValue, so the code around it has to fill it in for the
  // caller.
  EXPECT_EQ("carla-token", profile.tokenValue);
  EXPECT_EQ(1u, profile.permissions.count("view"));
}


TEST_F(SharedAnswerCacheTest, AnAnswerAskedForBeforeARevocationIsNotBelievedWhenWrittenBack)
{
  const std::string key = "user-profile|token|revoked-token";
  const std::string digest = hash_->Compute("revoked-token");

  struct Case
  {
    const char* what;
    std::function<void(FakeSharedStore& store, int64_t now)> learn;
    // A revoked token is invalid for every server, so its answer is removed. A server that may
    // merely have missed messages refuses the answer for itself but leaves it, since others may
    // rightly trust it.
    bool deleted;   // from the store, for every server
  };

  const Case cases[] = {
    { "the token was revoked", [&digest](FakeSharedStore& store, int64_t now) {
        store.revocations.Revoke(digest, now, now); }, true },
    { "this server may have missed revocations", [](FakeSharedStore& store, int64_t now) {
        store.revocations.HearSince(now); }, false },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Each case gets a new store and new caches, so that the revocation of the first case cannot
    // decide the second.
    store_ = std::make_shared<FakeSharedStore>();
    SetUp();

    a_->Store(key, "{}", 60);
    const auto saved = store_->hashes;   // as anyone who may write to the store can

    // Puts the answer one second before the event. With equal times it would count as asked for
    // afterwards and be trusted.
    now_ += 1000;
    c.learn(*store_, now_);
    // Hides the copy that a_ holds locally, so that its retrieval further down really misses.
    store_->generation++;
    store_->hashes = saved;              // written back after the revocation deleted it

    std::string value;
    EXPECT_FALSE(b_->Retrieve(value, key));
    EXPECT_EQ(c.deleted, store_->hashes.begin()->second.empty());

    // What the web service answers after it is shared again
    now_ += 1000;
    // The miss comes before the store, as in real use: it marks when the question was asked, which
    // is now later than the revocation. The new answer is therefore trusted by b_.
    ASSERT_FALSE(a_->Retrieve(value, key));
    a_->Store(key, "{\"again\":1}", 60);
    ASSERT_TRUE(b_->Retrieve(value, key));
    EXPECT_EQ("{\"again\":1}", value);
  }
}


TEST_F(SharedAnswerCacheTest, AnAnswerIsSharedNoLongerThanTheServersRememberRevocations)
{
  const std::string key = "1|1|X|token|v";
  std::string value;
  ASSERT_FALSE(a_->Retrieve(value, key));
  // Seven days are 604800 seconds, and the lifetime passed to the store must be cut to the
  // maximum. A longer one would outlive the memory of revocations, and a revoked answer could
  // become believable again.
  a_->Store(key, "1", 7 * 24 * 3600);
  EXPECT_EQ(ISharedAnswerStore::MAXIMAL_VALIDITY, store_->lastSeconds);

  // Exactly the maximal validity later, so the shared copy has just expired, although the answer
  // was given a week.
  now_ += 1000 * static_cast<int64_t>(ISharedAnswerStore::MAXIMAL_VALIDITY);
  EXPECT_FALSE(b_->Retrieve(value, key));
  EXPECT_TRUE(a_->Retrieve(value, key));   // the server that asked keeps the validity it was given
}


TEST(SharedLayerRevocations, ForgetOnlyWhatNoValidAnswerNeedsOrErrOnTheSideOfRefusing)
{
  const int64_t kept = 1000;
  // Room for three revocations, each kept for 1000 time units.
  SharedLayerRevocations revocations(3, kept);

  revocations.Revoke("a", 100, 100);
  revocations.Revoke("b", 200, 200);
  revocations.Revoke("c", 300, 300);
  revocations.Revoke("d", 400, 400);   // over the capacity: "a" is forgotten
  revocations.Revoke("b", 500, 500);   // revoked again: the later time counts, the earlier one is forgotten
  // "c" at 300, "d" at 400 and "b" at 500 remain. The last one forgotten for lack of room was "b"
  // at 200, so 200 is now the earliest asking time that is believed for a token without a
  // revocation.
  EXPECT_EQ(3u, revocations.GetCount());

  struct Case
  {
    const char* token;
    int64_t askedAt;
    ISharedAnswerStore::Standing standing;
  };

  // An answer is refused when asked for strictly before the revocation: for "b", revoked at 500,
  // 499 is refused and 500 trusted. Below the limit of 200 the result is Unheard for any token
  // without a remembered revocation, as nobody can tell whether one was forgotten.
  const Case cases[] = {
    { "b", 499, ISharedAnswerStore::Standing_Revoked },
    { "b", 500, ISharedAnswerStore::Standing_Trusted },
    { "c", 299, ISharedAnswerStore::Standing_Revoked },
    { "c", 300, ISharedAnswerStore::Standing_Trusted },
    { "a", 150, ISharedAnswerStore::Standing_Unheard },       // forgotten before its time: no answer
    { "other", 199, ISharedAnswerStore::Standing_Unheard },   // asked for before it is believed
    { "other", 200, ISharedAnswerStore::Standing_Trusted },
  };

  for (const Case& c : cases)
  {
    SCOPED_TRACE(std::string(c.token) + " asked at " + std::to_string(c.askedAt));
    EXPECT_EQ(c.standing, revocations.GetStanding(c.token, c.askedAt));
  }

  // Kept as long as an answer asked for before it can be valid, then dropped
  revocations.Revoke("e", 300 + kept + 50, 300 + kept + 50);
  // At 1350, whatever was revoked before 350 has aged out: "c" at 300 goes, "d" at 400 stays.
  // Ageing out does not raise the limit of 200, so 299 is trusted again; an answer that old has
  // expired anyway.
  EXPECT_EQ(ISharedAnswerStore::Standing_Trusted, revocations.GetStanding("c", 299));
  EXPECT_EQ(ISharedAnswerStore::Standing_Revoked, revocations.GetStanding("d", 399));
  // "d", "b" and "e": the aged entry made room, so none was pushed out early.
  EXPECT_EQ(3u, revocations.GetCount());

  // Raises the limit to 2000, as after a gap in listening: 1999 is no longer believed, while 2000
  // is.
  revocations.HearSince(2000);
  EXPECT_EQ(ISharedAnswerStore::Standing_Unheard, revocations.GetStanding("other", 1999));
  EXPECT_EQ(ISharedAnswerStore::Standing_Trusted, revocations.GetStanding("other", 2000));
}
