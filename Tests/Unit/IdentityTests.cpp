// The pieces of the identity providers that need no provider: the options,
// the claims -> profile mapping, the bearer token of a carrier, the verified
// tokens kept, and the keys of a key set.

#include "Plugin/Identity/ClaimMapping.h"
#include "Plugin/Identity/IdentityProviders.h"
#include "Plugin/Identity/IdentitySettings.h"
#include "Plugin/Identity/KeySet.h"
#include "Plugin/Identity/PreparedHmac.h"
#include "Plugin/Identity/VerifiedTokenCache.h"
#include "Plugin/Audit/StripedCounter.h"

#include "Framework/VantiroException.h"
#include "Tests/Support/JsonText.h"

#include <cjose/base64.h>
#include <cjose/util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace VantiroPlugins;
using VantiroTests::ParseJson;

namespace
{
  // The smallest provider that the settings accept. Tests add to it or replace its members.
  const char* const VALID_PROVIDER = R"({"Issuer": "https://idp.example/realms/x", "Audience": "vantiro"})";

  // Encodes without padding, as the parts of a JWT require.
  std::string EncodeBase64Url(const std::string& text)
  {
    char* encoded = nullptr;
    size_t length = 0;
    cjose_err error;
    EXPECT_TRUE(cjose_base64url_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                       &encoded, &length, &error));
    const std::string result(encoded, length);
    // The buffer belongs to cjose's allocator and must go back through its matching deallocator,
    // after the copy above has been taken.
    cjose_get_dealloc()(encoded);
    return result;
  }


  // Lays the given members over the valid provider and wraps the result in a one-element
  // "Providers" array. A member of the same name is replaced as a whole: {"Audience": ""} keeps
  // the Issuer but loses the valid audience.
  Json::Value Option(const std::string& providerMembers)
  {
    Json::Value provider = ParseJson(VALID_PROVIDER);
    const Json::Value extra = ParseJson(providerMembers);
    for (const std::string& member : extra.getMemberNames())
    {
      provider[member] = extra[member];
    }

    Json::Value option;
    option["Providers"].append(provider);
    return option;
  }
}


TEST(IdentitySettingsTest, UnsafeOrIncompleteProvidersFailTheStartUp)
{
  // Each row spoils one member of an otherwise valid provider, so the exception can be traced to
  // that member. The row mixing RS256 with HS512 shows that one symmetric algorithm is enough to
  // refuse the list.
  const char* const CASES[] = {
    R"({"Algorithms": ["none"]})",
    R"({"Algorithms": ["HS256"]})",
    R"({"Algorithms": ["RS256", "HS512"]})",
    R"({"Algorithms": []})",
    R"({"Audience": ""})",
    R"({"Audience": null})",
    R"({"Issuer": "idp.example"})",
    R"({"Leeway": -1})",
    R"({"GroupLabels": {"admins": 1}})",
    R"({"RolePermissions": ["view"]})",
  };

  for (const char* members : CASES)
  {
    EXPECT_THROW(IdentitySettings::Read(Option(members), "Authorization.OpenIdConnect"), Vantiro::VantiroException)
      << members;
  }

  // Two identical providers are refused although each is valid alone; an empty list is refused as
  // well.
  Json::Value twice = Option("{}");
  twice["Providers"].append(twice["Providers"][0]);
  EXPECT_THROW(IdentitySettings::Read(twice, "Authorization.OpenIdConnect"), Vantiro::VantiroException);
  EXPECT_THROW(IdentitySettings::Read(ParseJson(R"({"Providers": []})"), "x"), Vantiro::VantiroException);
}


TEST(IdentitySettingsTest, DefaultsAcceptOnlyAsymmetricAlgorithmsFromTheAuthorizationHeader)
{
  const IdentitySettings settings = IdentitySettings::Read(Option("{}"), "x");
  ASSERT_EQ(1u, settings.providers.size());

  // The whole set is compared, so an algorithm added to the defaults fails this test as much as
  // one removed.
  const std::set<std::string> expected = { "ES256", "ES384", "ES512", "PS256", "PS384", "PS512",
                                           "RS256", "RS384", "RS512" };
  EXPECT_EQ(expected, settings.providers[0].algorithms);
  EXPECT_EQ(60u, settings.providers[0].leewaySeconds);
  EXPECT_FALSE(settings.providers[0].hasIntrospection);
  ASSERT_EQ(1u, settings.carriers.size());
  EXPECT_EQ("Authorization", settings.carriers.begin()->GetKey());
}


TEST(ClaimMappingTest, RolesAndGroupsBecomePermissionsAndLabels)
{
  // Left non-const because the loop below changes the two claim paths for each row, while the
  // role, group and prefix mappings stay the same.
  ProviderSettings settings = IdentitySettings::Read(Option(R"({
    "RolePermissions": { "doctor": ["view"], "admin": ["all", "view"] },
    "GroupLabels": { "cardiology": ["cardio"], "admins": "*" },
    "LabelPrefix": "label:" })"), "x").providers[0];

  // The claim members are paths into the token, with dots leading into nested objects; the
  // remaining members are the expected profile.
  struct Case
  {
    const char* permissionsClaim;
    const char* labelsClaim;
    const char* claims;
    const char* name;
    std::set<std::string> permissions;
    std::set<std::string> labels;
  };

  // Row 1: "other" has no mapping and is ignored, "cardiology" maps to "cardio", and "label:neuro"
  // loses its prefix, whereas "label:*" and "label:" grant nothing. Row 2 gets "*" through the
  // configured group "admins" and takes its name from "sub". Row 3 splits plain strings at spaces
  // and treats an empty preferred_username as absent. Row 4 has claims of the wrong type, which
  // give empty sets but not a failure.
  const Case CASES[] = {
    { "realm_access.roles", "groups",
      R"({"sub": "s1", "preferred_username": "alice", "realm_access": {"roles": ["doctor", "other"]},
          "groups": ["cardiology", "label:neuro", "label:*", "label:"]})",
      "alice", { "view" }, { "cardio", "neuro" } },
    { "resource_access.vantiro.roles", "groups",
      R"({"sub": "s2", "resource_access": {"vantiro": {"roles": ["admin"]}}, "groups": ["admins"]})",
      "s2", { "all", "view" }, { "*" } },
    { "scope", "roles",
      R"({"sub": "s3", "preferred_username": "", "scope": "openid doctor  profile", "roles": "label:x label:y"})",
      "s3", { "view" }, { "x", "y" } },
    { "realm_access.roles", "groups",
      R"({"sub": "s4", "realm_access": "doctor", "groups": {"cardiology": true}})",
      "s4", {}, {} },
  };

  for (const Case& c : CASES)
  {
    settings.permissionsClaim = c.permissionsClaim;
    settings.labelsClaim = c.labelsClaim;

    IAuthorizationService::UserProfile profile;
    ASSERT_TRUE(ClaimMapping::MapClaims(profile, ParseJson(c.claims), settings)) << c.claims;
    EXPECT_EQ(c.name, profile.name) << c.claims;
    EXPECT_EQ(c.permissions, profile.permissions) << c.claims;
    EXPECT_EQ(c.labels, profile.authorizedLabels) << c.claims;
  }

  // A "sub" that is a number leaves the user without an identity, so the mapping fails even though
  // the group is a known one.
  IAuthorizationService::UserProfile nobody;
  EXPECT_FALSE(ClaimMapping::MapClaims(nobody, ParseJson(R"({"sub": 12, "groups": ["admins"]})"), settings));
}


TEST(IdentityProvidersTest, TheBearerTokenOfACarrier)
{
  const Token authorization(TokenType_HttpHeader, "Authorization");
  const Token header(TokenType_HttpHeader, "X-Token");
  const Token argument(TokenType_GetArgument, "access_token");

  // Holds a reference to the carrier, so the tokens above must outlive the table.
  struct Case
  {
    const Token& carrier;
    const char* value;
    bool found;
    const char* token;
  };

  // The Authorization header needs the Bearer scheme, in any case, and a non-empty token after it;
  // surrounding spaces are dropped. Another header may carry the token with or without the scheme.
  // A GET argument is taken literally, so "Bearer abc" stays whole.
  const Case CASES[] = {
    { authorization, "Bearer abc.def.ghi", true, "abc.def.ghi" },
    { authorization, "bearer   abc ", true, "abc" },
    { authorization, "Basic dXNlcjpwYXNz", false, "" },
    { authorization, "abc.def.ghi", false, "" },
    { authorization, "Bearer ", false, "" },
    { header, "abc", true, "abc" },
    { header, "Bearer abc", true, "abc" },
    { argument, "Bearer abc", true, "Bearer abc" },
  };

  for (const Case& c : CASES)
  {
    std::string token;
    EXPECT_EQ(c.found, IdentityProviders::ExtractToken(token, c.carrier, c.value)) << c.value;
    EXPECT_EQ(c.token, token) << c.value;
  }
}


namespace
{
  // Writes the high half of each byte first: 0x5b gives '5' and then 'b'.
  std::string ToHex(const PreparedHmac::Digest& digest)
  {
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest)
    {
      text.push_back(HEX[byte >> 4]);
      text.push_back(HEX[byte & 0x0f]);
    }
    return text;
  }

  std::string Mac(const PreparedHmac& hmac, const std::string& message)
  {
    PreparedHmac::Digest digest;
    hmac.Compute(digest, message.data(), message.size());
    return ToHex(digest);
  }

  // HMAC-SHA256 test vectors of RFC 4231 (cases 2, 3 and 6: a short key, a 20-byte key, a key
  // longer than a block)
  struct HmacVector
  {
    // A std::string because two of the keys are runs of non-text bytes built from a length and a
    // fill value.
    std::string key;
    std::string message;
    const char* mac;
  };

  std::vector<HmacVector> GetHmacVectors()
  {
    return {
      { "Jefe", "what do ya want for nothing?",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
      { std::string(20, '\xaa'), std::string(50, '\xdd'),
        "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
      { std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" }
    };
  }
}


TEST(PreparedHmacTest, GivesTheStandardMacOnEveryCall)
{
  for (const HmacVector& v : GetHmacVectors())
  {
    // One object serves all three calls. The different message in between would spoil the third
    // result if any state of a call were kept.
    const PreparedHmac hmac(v.key);
    EXPECT_EQ(v.mac, Mac(hmac, v.message));
    EXPECT_NE(v.mac, Mac(hmac, v.message + "x"));
    EXPECT_EQ(v.mac, Mac(hmac, v.message)) << "a call starts again from the key alone";
  }
}


TEST(PreparedHmacTest, ThreadsBeyondTheStripesGetTheSameMacs)
{
  // More threads than there are stripes, all alive at once: the last ones share a stripe and
  // duplicate the keyed context for each call
  const std::vector<HmacVector> vectors = GetHmacVectors();
  // The objects are shared by all threads, so that the threads compete for the stripes of the same
  // keyed contexts. They are built before the first thread starts.
  std::vector<std::unique_ptr<PreparedHmac>> hmacs;
  for (const HmacVector& v : vectors)
  {
    hmacs.emplace_back(new PreparedHmac(v.key));
  }

  const size_t count = StripedCounter::STRIPES + 8;
  // One element per thread, sized in advance: each thread writes only its own, so no lock is
  // needed and the vector never reallocates under them.
  std::vector<int> wrong(count, 0);
  std::vector<std::thread> threads;
  std::atomic<size_t> started(0);
  for (size_t t = 0; t < count; t++)
  {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      started++;
      // Acts as a barrier: no thread computes or ends before the last one has started, which keeps
      // more threads alive than there are stripes.
      while (started < count)
      {
        std::this_thread::yield();
      }
      for (int round = 0; round < 20; round++)
      {
        for (size_t i = 0; i < vectors.size(); i++)
        {
          // Counts mismatches instead of asserting here; the main thread reports them per thread
          // after the joins.
          wrong[t] += (Mac(*hmacs[i], vectors[i].message) == vectors[i].mac ? 0 : 1);
        }
      }
    });
  }
  for (std::thread& thread : threads)
  {
    // Joining also makes the counts written by the threads visible to this one, so they must not
    // be read earlier.
    thread.join();
  }

  for (size_t t = 0; t < count; t++)
  {
    EXPECT_EQ(0, wrong[t]) << "thread " << t;
  }
}


TEST(IdentityProvidersTest, ATokenNestedDeeperThanTheParserAllowsIsRefusedForItsFormat)
{
  // A hundred arrays inside each other, well-formed as JSON, so that only the depth can be the
  // reason for a refusal.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string header = R"({"alg": "RS256", "kid": "k"})";
  const std::string payload = R"({"iss": "https://idp.example/realms/x", "sub": "s", "exp": 4000000000})";

  // The first token has the deep value in its header and the second in its payload, as the two
  // parts are parsed separately.
  const std::string CASES[] = {
    R"({"alg": "RS256", "x": )" + deep + "}." + payload,
    header + R"(.{"iss": "https://idp.example/realms/x", "groups": )" + deep + "}",
  };

  IdentityProviders providers(IdentitySettings::Read(Option("{}"), "x"), "", 1);
  for (const std::string& parts : CASES)
  {
    // Finds the closing brace of the header; adding 1 gives the dot after it. The header is then
    // everything before the dot, brace included, and the payload starts one past it.
    const size_t dot = parts.find("}.") + 1;
    const std::string token = EncodeBase64Url(parts.substr(0, dot)) + "." +
                              EncodeBase64Url(parts.substr(dot + 1)) + ".c2ln";

    IdentityProviders::Identification result;
    // The parser's complaint must come back as an outcome and not escape as an exception. ASSERT,
    // since the result means nothing after a throw.
    ASSERT_NO_THROW(providers.IdentifyToken(result, token)) << parts;
    EXPECT_EQ(IdentityProviders::Outcome_Refused, result.outcome) << parts;
    EXPECT_EQ("format", result.failedCheck) << parts;
  }
}


TEST(VerifiedTokenCacheTest, EntriesLastUntilTheirExpiryAndAFullCacheDropsTheFirstToExpire)
{
  // Room for two entries, so that the third live one forces a choice.
  VerifiedTokenCache cache(2);
  const VerifiedTokenCache::Profile profile = std::make_shared<IAuthorizationService::UserProfile>();

  const VerifiedTokenCache::Key a = cache.GetKey("token-a");
  const VerifiedTokenCache::Key b = cache.GetKey("token-b");
  const VerifiedTokenCache::Key c = cache.GetKey("token-c");
  // The key must not contain the token's text, so that the cache doesn't hold usable tokens as
  // keys.
  EXPECT_EQ(std::string::npos, std::string(a.begin(), a.end()).find("token-a"));
  EXPECT_EQ(a, cache.GetKey("token-a")) << "a token has one key";
  EXPECT_NE(b, a);
  EXPECT_NE(VerifiedTokenCache(2).GetKey("token-a"), a) << "each cache has its own secret";

  // The last two arguments are the expiry and the current time: this entry lives from 100 up to
  // 200.
  cache.Store(a, profile, 200, 100);
  cache.Store(b, profile, 150, 100);
  cache.Store(c, profile, 100, 100);   // expired already: not kept

  VerifiedTokenCache::Profile found;
  // The expiry itself is excluded: found at 199, gone at 200.
  EXPECT_TRUE(cache.Find(found, a, 199));
  EXPECT_FALSE(cache.Find(found, a, 200));
  EXPECT_FALSE(cache.Find(found, c, 100));

  // Stored again under the same key, now until 300, which leaves b with the nearest expiry (150).
  cache.Store(a, profile, 300, 100);
  cache.Store(c, profile, 250, 100);   // full: b, the first to expire, goes
  EXPECT_EQ(2u, cache.GetSize());
  // Asked at 101, well before b's expiry of 150, so its absence comes from being evicted and not
  // from having expired.
  EXPECT_FALSE(cache.Find(found, b, 101));
  EXPECT_TRUE(cache.Find(found, a, 101));
  EXPECT_TRUE(cache.Find(found, c, 101));
}


TEST(KeySetTest, KeysWhoseNumbersAreNotBase64UrlAreLeftOutWithoutAFault)
{
  // cjose's decoder aborts the process on some of these (a "=" inside a value)
  const char* const MALFORMED[] = {
    R"({"kty": "EC", "crv": "P-256", "x": "AAAAA=AA", "y": "AAAA"})",
    R"({"kty": "EC", "crv": "P-256", "x": "AAAA", "y": "A=AAAAAA"})",
    R"({"kty": "RSA", "n": "AAAAA=AA", "e": "AQAB"})",
    R"({"kty": "RSA", "n": "AAAA", "e": "AQAB", "p": "AAAAA=AA"})",
    R"({"kty": "RSA", "n": "AAAA", "e": "AQAB="})",
    R"({"kty": "RSA", "n": "AAAA+/AA", "e": "AQAB"})",
    R"({"kty": "RSA", "n": "AAAAA", "e": "AQAB"})",
    R"({"kty": "RSA", "n": "", "e": "AQAB"})",
    R"({"kty": "RSA", "n": 12, "e": "AQAB"})",
  };

  for (const char* key : MALFORMED)
  {
    Json::Value jwks;
    jwks["keys"].append(ParseJson(key));

    KeySet keys;
    // The import as a whole still succeeds: a bad key is left out and doesn't make the set
    // unusable. The size of 0 proves that it was dropped.
    EXPECT_TRUE(KeySet::Import(keys, jwks)) << key;
    EXPECT_EQ(0u, keys.GetSize()) << key;
  }

  // The counterpart to the rows above: a well-formed key, whose coordinates use the URL-safe "-"
  // and "_", must be kept and found by its id.
  KeySet keys;
  ASSERT_TRUE(KeySet::Import(keys, ParseJson(R"({"keys": [{"kty": "EC", "crv": "P-256", "kid": "k",
    "x": "GEiJLrN1KtJCtlJPwQ_6HYi8_mKg6i7vPbJXWofUdYA", "y": "mQA81dFauBiQ-nYLCmYoWTCFwZDt6_g332Rbidn5P4Y"}]})")));
  EXPECT_TRUE(keys.HasKeyId("k"));
}
