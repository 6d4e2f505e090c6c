// The plug-in's own verification of an identity provider's tokens: the real
// library in the stand-in host, a real OpenID Connect provider on 127.0.0.1,
// and no web service at all. Tokens that the provider would never issue are
// forged here (RS256 by the provider's test route over chosen claims, the
// others with OpenSSL).

#include "Tests/Support/OidcTestProvider.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestCertificates.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/value.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using VantiroTests::OidcTestProvider;
using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;

namespace
{
  using namespace Methods;

  // Start() configures this issuer and one test forges a token that names it, so both must use the
  // same text for the token to be matched to this provider.
  const char* const SECOND_ISSUER = "http://127.0.0.1:9/second";

  // Encodes bytes the way the three parts of a JWT are written: base64 with "-" and "_" for "+"
  // and "/", and no "=" at the end. OpenSSL produces plain base64, which is then rewritten in
  // place.
  std::string Base64Url(const std::string& data)
  {
    // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a
    // terminating NUL. For 5 bytes: 4 * ((5 + 2) / 3) + 1 = 9, which is 8 characters and the NUL.
    std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                       reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(data.size()));
    // The returned length leaves out the NUL, so this cuts it off; otherwise the loop below would
    // see it as the last character and strip no padding.
    encoded.resize(length);
    // One or two "=" may stand at the end (5 bytes give one, 4 bytes give two). The test for empty
    // comes first because back() on an empty string is undefined.
    while (!encoded.empty() && encoded.back() == '=')
    {
      encoded.pop_back();
    }
    for (char& c : encoded)
    {
      c = (c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return encoded;
  }


  // Returns the 32 raw bytes of the MAC, not text: the caller passes them through Base64Url() to
  // make a token's signature part.
  std::string HmacSha256(const std::string& secret, const std::string& input)
  {
    unsigned char digest[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
    // The length is given explicitly because a digest may contain zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(digest), length);
  }


  // Cuts a token at its first two dots: "a.b.c" has them at 1 and 3 and gives "a", "b", "c". A
  // token that ends with its second dot gets an empty third part. Without any dot, npos + 1 wraps
  // to 0 and each part is the whole token, so nothing throws.
  std::vector<std::string> Split(const std::string& token)
  {
    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);
    return { token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1) };
  }


  // Whole seconds since the epoch, the unit in which a JWT states "exp", "nbf" and "iat".
  int64_t Now()
  {
    return std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }


  // A test calls Start() once, then sends tokens through Get(). The tokens come from
  // provider_.IssueToken() when the provider would really issue them, or from SignClaims() when
  // the claims must be chosen but the signature must still be valid.
  class OidcProviderTest : public PluginTest
  {
  protected:
    OidcTestProvider provider_;

    void SetUp() override
    {
      FillSample();
    }

    /** Only the provider (no web-service URL at all), unless section has members already. */
    void Start(const std::string& providerMembers = "{}", Json::Value section = Json::objectValue)
    {
      // The defaults that the users of the tests rely on: roles become permissions, groups become
      // labels, either by "GroupLabels" or by the prefix "label:". The one second of
      // "UnknownKeyRefreshInterval" is why the tests sleep 1100 ms before they expect the provider
      // to be asked again.
      Json::Value provider = ParseJson(R"({
        "Audience": "vantiro",
        "PermissionsClaim": "realm_access.roles",
        "RolePermissions": { "doctor": [ "view" ], "admin": [ "all" ] },
        "LabelsClaim": "groups",
        "GroupLabels": { "cardiology": [ "cardio" ], "admins": "*" },
        "LabelPrefix": "label:",
        "UnknownKeyRefreshInterval": 1,
        "IntrospectionClientId": "vantiro-plugin",
        "IntrospectionClientSecret": "plugin-secret"
      })");
      provider["Issuer"] = provider_.GetIssuer();
      // The test's members are laid over the defaults last, so a test states only what differs
      // from them.
      provider = VantiroTests::WithMembers(provider, ParseJson(providerMembers));

      section["CheckedLevel"] = "study";
      // Appended, not assigned: providers that a test has put in section keep the first places.
      // Without any, this one is Providers[0], the name that the test of the unknown option
      // expects in the log.
      section["OpenIdConnect"]["Providers"].append(provider);

      // A second issuer that never answers: the tokens of each go to their own provider
      Json::Value second;
      second["Issuer"] = SECOND_ISSUER;
      second["Audience"] = "vantiro";
      section["OpenIdConnect"]["Providers"].append(second);

      StartPlugin(VantiroTests::HostConfiguration(section));
      // A fatal failure leaves only this method, not the test that called it, which is why the
      // tests wrap Start() in ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(Host().HasFilter());
    }

    // The filter's answer alone, 1 when the request is let through and 0 when it is refused; no
    // route is called.
    int32_t Get(const std::string& uri, const std::string& token)
    {
      return Host().CallFilter(GET, uri, { { "Authorization", "Bearer " + token } });
    }

    /** Claims that the provider's key signs, those of an administrator unless replaced. */
    std::string SignClaims(const std::string& replacedMembers = "{}")
    {
      // These claims pass every check by themselves, so a test that replaces one of them knows
      // which check must refuse the token.
      Json::Value claims = ParseJson(R"({ "sub": "mallory", "preferred_username": "mallory",
                                          "realm_access": { "roles": [ "admin" ] }, "groups": [ "admins" ],
                                          "aud": "vantiro" })");
      claims["iss"] = provider_.GetIssuer();
      claims["iat"] = Json::Int64(Now());
      claims["exp"] = Json::Int64(Now() + 600);
      // The replacements go in after "iss", "iat" and "exp" are set, so they can override those
      // too: {"exp": Now() - 3600} takes the place of the expiry 600 seconds ahead.
      return provider_.Sign(VantiroTests::WriteJson(VantiroTests::WithMembers(claims, ParseJson(replacedMembers))));
    }

    // Looks at four log levels for two traces of the token: its payload part, which carries the
    // claims, and its first 40 characters, which would also reveal a token that was logged
    // shortened.
    bool LoggedNothingOf(const std::string& token)
    {
      for (uint32_t level : { VantiroTests::LEVEL_ERROR, VantiroTests::LEVEL_WARNING, VantiroTests::LEVEL_INFO,
                              VantiroTests::LEVEL_TRACE })
      {
        if (CountLinesContaining(level, Split(token)[1]) > 0 ||
            CountLinesContaining(level, token.substr(0, 40)) > 0)
        {
          return false;
        }
      }
      return true;
    }
  };
}


// Each user is tried with both token formats, since a JWT is verified with the provider's keys and
// an opaque token by introspection, and both must lead to the same rights.
TEST_F(OidcProviderTest, UsersReachExactlyTheStudiesOfTheirLabelsWithoutAWebService)
{
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case
  {
    const char* user;
    bool cardio, neuro, both, plain;
  };

  const Case CASES[] = {
    { "alice", true, false, true, false },   // group "cardiology" -> label "cardio"
    { "dave", false, true, true, false },    // group "label:neuro" -> label "neuro"
    { "bob", true, true, true, true },       // group "admins" -> every label
    { "carol", false, false, false, false }  // no role: no permission
  };

  for (const char* format : { "jwt", "opaque" })
  {
    for (const Case& c : CASES)
    {
      const std::string token = provider_.IssueToken(c.user, format);
      // An empty token would be refused everywhere, and carol's row would then pass without having
      // tested anything.
      ASSERT_FALSE(token.empty());
      const std::string what = std::string(c.user) + " " + format;

      EXPECT_EQ(c.cardio ? 1 : 0, Get("/studies/" + std::string(Sample::STUDY_CARDIO), token)) << what;
      EXPECT_EQ(c.neuro ? 1 : 0, Get("/studies/" + std::string(Sample::STUDY_NEURO), token)) << what;
      // This study is open to alice and to dave alike: one matching label is enough, the user need
      // not hold all labels of the study.
      EXPECT_EQ(c.both ? 1 : 0, Get("/studies/" + std::string(Sample::STUDY_BOTH), token)) << what;
      EXPECT_EQ(c.plain ? 1 : 0, Get("/studies/" + std::string(Sample::STUDY_PLAIN), token)) << what;
      // The list would show studies of any label, so it has the same expectation as the study
      // without labels: only bob, who has every label, gets it.
      EXPECT_EQ(c.plain ? 1 : 0, Get("/studies", token)) << what << ": the list of every study";
    }
  }

  EXPECT_EQ(0, Host().CallFilter(GET, "/studies/" + std::string(Sample::STUDY_CARDIO))) << "no token";
}


TEST_F(OidcProviderTest, TokensThatFailACheckAreRefusedNamingTheCheckNeverTheToken)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = "/studies/" + std::string(Sample::STUDY_PLAIN);

  // The administrator's real token: served, which also reads the provider's keys
  const std::string admin = provider_.IssueToken("bob");
  // This has to succeed first: it shows that the study and the user are fine, so each refusal
  // below comes from what was changed in the token.
  ASSERT_EQ(1, Get(study, admin));

  const std::vector<std::string> real = Split(admin);
  const std::string forgedPayload = Base64Url(R"({"sub":"x","preferred_username":"x","groups":["admins"]})");
  // Public, hence known to anybody; below it serves as the HMAC secret of a token that claims
  // HS256.
  const std::string pem = provider_.GetPublicKeyPem();
  const std::string hsHeader = Base64Url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string noneHeader = Base64Url(R"({"alg":"none","typ":"JWT"})");

  // The change is made in the middle because the last character of unpadded base64url can carry
  // bits that decode to nothing, and changing it might leave the signature's bytes as they were.
  // An "A" becomes "B", anything else "A", so the character always differs.
  std::string flipped = real[2];
  flipped[flipped.size() / 2] = (flipped[flipped.size() / 2] == 'A' ? 'B' : 'A');

  // An administrator's claims, valid in every other respect
  const std::string claims = real[1];

  // The member check is the start of the text that the log must show after "fails the check: ".
  struct Case
  {
    const char* name;
    std::string token;
    const char* check;
  };

  // Each token is wrong in one chosen respect. The tampered payload has an expiry far ahead and
  // the right issuer and audience, so that only its signature can refuse it. The HS256 token has a
  // correct MAC over its own header and claims: it would pass if the algorithm were taken from the
  // token's header and the public key used as the secret.
  const Case CASES[] = {
    { "expired", SignClaims(R"({"exp": )" + std::to_string(Now() - 3600) + "}"), "expiry" },
    { "not yet valid", SignClaims(R"({"nbf": )" + std::to_string(Now() + 3600) + "}"), "not yet valid" },
    { "without exp", SignClaims(R"({"exp": null})"), "expiry" },
    { "audience of another", SignClaims(R"({"aud": ["other"]})"), "audience" },
    { "tampered payload", real[0] + "." + Base64Url(R"({"iss":")" + provider_.GetIssuer() +
                                                    R"(","aud":"vantiro","exp":9999999999,"sub":"x","groups":["admins"],"realm_access":{"roles":["admin"]}})") +
                          "." + real[2], "signature" },
    { "tampered signature", real[0] + "." + real[1] + "." + flipped, "signature" },
    { "alg none", noneHeader + "." + claims + ".", "algorithm" },
    { "HS256 keyed with the public key", hsHeader + "." + claims + "." +
                                         Base64Url(HmacSha256(pem, hsHeader + "." + claims)), "algorithm" },
    { "over the size limit", real[0] + "." + claims + std::string(20000, 'A') + "." + real[2], "size" },
    { "not a token", "not-a-header-at-all.nor-a-payload-at-all.nor-a-signature", "format" },
  };

  for (const Case& c : CASES)
  {
    ASSERT_FALSE(c.token.empty()) << c.name;
    EXPECT_EQ(0, Get(study, c.token)) << c.name;
    // The refusal alone would not show that the intended check caught the token, so the named
    // check is looked for as well.
    EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_INFO,
                                  std::string("fails the check: ") + c.check)) << c.name;
    EXPECT_TRUE(LoggedNothingOf(c.token)) << c.name;
  }

  // Another issuer's token is nobody's here: refused without a web service to ask
  EXPECT_EQ(0, Get(study, SignClaims(R"({"iss": "http://127.0.0.1:1/other"})")));
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_INFO, "fails the check: issuer"));

  // The second provider's token is checked with the second provider's keys only
  EXPECT_EQ(0, Get(study, SignClaims(std::string(R"({"iss": ")") + SECOND_ISSUER + "\"}")));
  // The token is signed with the first provider's valid key, and still fails for want of a key,
  // not for its signature: the keys of the first provider are not tried for an issuer that has
  // none of its own.
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_INFO, std::string("of the identity provider \"") + SECOND_ISSUER +
                                "\" fails the check: key"));
}


TEST_F(OidcProviderTest, AKeyThatTheProviderRotatedInIsFetchedOnItsFirstToken)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = "/studies/" + std::string(Sample::STUDY_CARDIO);

  // Makes the plug-in read the current keys, so that the rotation below finds it with a key set
  // that has become outdated.
  ASSERT_EQ(1, Get(study, provider_.IssueToken("alice")));

  provider_.RotateKeys();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // past "UnknownKeyRefreshInterval"

  // The token is signed with a key that is not among those read before. The interval has passed,
  // so the plug-in may read the key set again within this very request.
  EXPECT_EQ(1, Get(study, provider_.IssueToken("alice")));
}


TEST_F(OidcProviderTest, AProviderDownAtStartRefusesUntilItAnswers)
{
  // Set before Start(), so that the plug-in has no keys at all; it must start nevertheless.
  provider_.SetMode("down");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = "/studies/" + std::string(Sample::STUDY_CARDIO);

  // The test routes answer while the provider's own do not
  const std::string token = provider_.IssueToken("alice");

  EXPECT_EQ(0, Get(study, token));
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_INFO, "fails the check: key"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(0, Get(study, token));
  // Two requests more than a second apart met the same outage, and yet it is logged once: the
  // warning marks the change of state, not each failed attempt.
  EXPECT_EQ(1u, CountLinesContaining(VantiroTests::LEVEL_WARNING, "cannot be used (metadata: no answer)"));

  provider_.SetMode("normal");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The very token refused twice is now served, so a refusal for want of a key must not be
  // remembered against the token.
  EXPECT_EQ(1, Get(study, token));
  EXPECT_EQ(1u, CountLinesContaining(VantiroTests::LEVEL_WARNING, "answers again"));
}


TEST_F(OidcProviderTest, KeysReadBeforeKeepVerifyingWhileTheProviderIsDown)
{
  // With a period of one second the keys fall due during the test; with a longer one the plug-in
  // would have no reason to ask the provider while it is down.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"KeysRefreshPeriod": 1})"));
  const std::string study = "/studies/" + std::string(Sample::STUDY_CARDIO);

  ASSERT_EQ(1, Get(study, provider_.IssueToken("alice")));

  // Two tokens not seen before, one for each request of the outage, so that each must be verified
  // with the kept keys and cannot be served from an earlier verdict.
  const std::string later = provider_.IssueToken("alice");
  const std::string again = provider_.IssueToken("bob");
  provider_.SetMode("down");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // the keys are due

  EXPECT_EQ(1, Get(study, later));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(1, Get(study, again));
  // The keys fall due twice during the outage, but one warning is expected. The number in it is
  // that of the keys kept.
  EXPECT_EQ(1u, CountLinesContaining(VantiroTests::LEVEL_WARNING, "1 signature key(s) read before are kept"));
}


TEST_F(OidcProviderTest, GarbageOrHugeDocumentsGiveNoKeys)
{
  struct Case
  {
    const char* mode;
    const char* failure;
  };

  // The two texts differ, so the warning found for one mode cannot have been left by the other.
  const Case CASES[] = {
    { "garbage", "metadata: an answer that is not a JSON object" },
    { "huge", "metadata: an answer larger than allowed" }
  };

  // One start serves both modes: the second round meets a plug-in that has already recovered from
  // the first.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = "/studies/" + std::string(Sample::STUDY_CARDIO);

  for (const Case& c : CASES)
  {
    // A key that the plug-in has not read yet: it must read the documents
    provider_.RotateKeys();
    const std::string token = provider_.IssueToken("alice");

    provider_.SetMode(c.mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(0, Get(study, token)) << c.mode;
    EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_WARNING, c.failure)) << c.mode;

    // Recovery is part of the check, and it also gives the next round a provider that works.
    provider_.SetMode("normal");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(1, Get(study, token)) << c.mode << ", once the provider answers again";
  }
}


TEST_F(OidcProviderTest, WithOnlyAProviderTheProfileRoutesServeItsUsersAndTheWebServiceRoutesAreMissing)
{
  // The option's name is misspelt on purpose: an unknown option must be reported but must not keep
  // the plug-in from starting, which Start() asserts.
  ASSERT_NO_FATAL_FAILURE(Start(R"({"Leway": 30})"));
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_WARNING,
                                "the option \"Leway\" of \"Authorization.OpenIdConnect.Providers[0]\" is unknown"));

  const std::vector<std::string> routes = Host().GetRestRoutes();
  // These routes depend on the web service, and none is configured here. The text is searched
  // anywhere in the route, since a route is registered as an expression.
  for (const char* missing : { "/auth/tokens/", "/auth/settings/" })
  {
    for (const std::string& route : routes)
    {
      EXPECT_EQ(std::string::npos, route.find(missing)) << route;
    }
  }

  // CallRoute() is given the headers directly and does not go through the filter, so the routes
  // below must recognise the user themselves.
  const HostStandIn::Pairs alice = { { "Authorization", "Bearer " + provider_.IssueToken("alice") } };

  const RestAnswer profile = Host().CallRoute(GET, "/auth/user/profile", "", alice);
  ASSERT_TRUE(profile.routeFound);
  EXPECT_EQ("alice", ParseJson(profile.body)["name"].asString()) << profile.body;
  EXPECT_FALSE(Host().CallRoute(GET, "/auth/user/profile").answered) << "no profile without a token";

  // The host's own search would list every study: the route keeps her to her labels
  const RestAnswer find = Host().CallRoute(POST, "/tools/find", R"({"Level": "Study", "Query": {}})", alice);
  // Fatal, because without a route the expectations on the body would say nothing useful.
  ASSERT_TRUE(find.routeFound);
  EXPECT_EQ(200, find.status) << find.errorDetails;
  EXPECT_NE(std::string::npos, find.body.find(Sample::STUDY_CARDIO)) << find.body;
  EXPECT_EQ(std::string::npos, find.body.find(Sample::STUDY_NEURO)) << find.body;
  EXPECT_EQ(std::string::npos, find.body.find(Sample::STUDY_PLAIN)) << find.body;
}


TEST_F(OidcProviderTest, AnOpaqueTokenIsIntrospectedOnceAndAJwsNever)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = "/studies/" + std::string(Sample::STUDY_CARDIO);

  const std::string opaque = provider_.IssueToken("alice", "opaque");
  const std::string jws = provider_.IssueToken("alice");
  // Repeated so that the counts below tell a remembered answer from one fetched anew: six requests
  // must cost one introspection and one reading of the keys.
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(1, Get(study, opaque));
    EXPECT_EQ(1, Get(study, jws));
  }

  // The single request belongs to the opaque token, so the count also shows that the JWS was never
  // introspected.
  EXPECT_EQ(1, provider_.CountRequests("/token/introspection"));
  EXPECT_EQ(1, provider_.CountRequests("/jwks"));

  // Active, but issued for another service of the provider
  EXPECT_EQ(0, Get(study, provider_.IssueToken("alice", "opaque", "other")));
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_INFO, "fails the check: audience"));

  // A token that the provider does not know is asked about once, not at every request
  const int asked = provider_.CountRequests("/token/introspection");
  EXPECT_EQ(0, Get(study, "unknown-opaque-token"));
  EXPECT_EQ(0, Get(study, "unknown-opaque-token"));
  // Compared with the count taken just before, as the token for the other audience may have added
  // a request of its own. One more for two requests means that the negative answer is remembered
  // too.
  EXPECT_EQ(asked + 1, provider_.CountRequests("/token/introspection"));
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_INFO, "fails the check: introspection (not active)"));
}


// The tokens are issued beforehand, so that the threads do nothing but call the filter and meet
// there while no key has been read yet.
TEST_F(OidcProviderTest, ConcurrentFirstTokensReadTheKeysOnceAndAllVerify)
{
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string study = "/studies/" + std::string(Sample::STUDY_CARDIO);

  const size_t THREADS = 8;
  std::vector<std::string> tokens;
  for (size_t i = 0; i < THREADS; i++)
  {
    tokens.push_back(provider_.IssueToken(i % 2 == 0 ? "alice" : "bob"));
  }

  // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
  // needed. The -1 is neither answer of the filter and would show a thread that stored nothing.
  std::vector<int32_t> results(THREADS, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < THREADS; i++)
  {
    // The index is captured by value because the loop changes it while the thread runs; the
    // vectors outlive the threads and are captured by reference.
    threads.emplace_back([&, i]() { results[i] = Get(study, tokens[i]); });
  }
  // All threads are joined before the results are read, which makes their writes visible here.
  for (std::thread& thread : threads)
  {
    thread.join();
  }

  for (size_t i = 0; i < THREADS; i++)
  {
    EXPECT_EQ(1, results[i]) << i;
  }
  // Eight first tokens wanted the keys at once; the others must wait for the one reading instead
  // of starting their own or being refused.
  EXPECT_EQ(1, provider_.CountRequests("/jwks"));
}


TEST_F(OidcProviderTest, BesideAWebServiceTheTokensThatNoProviderClaimsGoToIt)
{
  VantiroTests::TestWebService service;
  service.AddUserProfile("service-token", "sam", { "view" }, { "neuro" });
  // Registered with "Bearer " because the web service is expected to receive the header's whole
  // value as the token.
  service.AddUserProfile("Bearer opaque-of-the-service", "olga", { "view" }, { "neuro" });

  Json::Value section = VantiroTests::ServiceSection(service.GetRootUrl());
  // Makes the plug-in treat the "Authorization" header as a token for the web service as well;
  // both kinds of token then arrive in the same header and must be told apart by their content.
  section["TokenHttpHeaders"].append("Authorization");
  ASSERT_NO_FATAL_FAILURE(Start(R"({"IntrospectionClientId": ""})", section));

  const std::string neuro = "/studies/" + std::string(Sample::STUDY_NEURO);
  const std::string cardio = "/studies/" + std::string(Sample::STUDY_CARDIO);

  EXPECT_EQ(1, Host().CallFilter(GET, neuro, { { "token", "service-token" } }));
  EXPECT_EQ(1, Get(neuro, "opaque-of-the-service")) << "an opaque token, without introspection";
  EXPECT_EQ(1, Get(cardio, provider_.IssueToken("alice")));
  // Alice holds only "cardio": her rights come from the provider's claims, not from the profiles
  // of the web service, which all have "neuro".
  EXPECT_EQ(0, Get(neuro, provider_.IssueToken("alice")));

  // A token of the provider that fails a check is refused, and never shown to the web service
  const size_t asked = service.CountRequests();
  EXPECT_EQ(0, Get(cardio, SignClaims(R"({"aud": "other"})")));
  // The web service would be a second chance for the refused token; an unchanged count shows that
  // it was not asked.
  EXPECT_EQ(asked, service.CountRequests());
}


TEST_F(OidcProviderTest, TheDecisionLogNamesTheUserAndNeverHoldsTheToken)
{
  VantiroTests::TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  Json::Value section;
  section["DecisionLog"]["Path"] = path;
  // Lets the token travel in the query, which is the part of a request that the decision log
  // writes down.
  section["OpenIdConnect"]["TokenGetArguments"].append("access_token");
  ASSERT_NO_FATAL_FAILURE(Start("{}", section));

  const std::string token = provider_.IssueToken("alice");
  EXPECT_EQ(1, Host().CallFilter(GET, "/studies/" + std::string(Sample::STUDY_CARDIO), HostStandIn::Pairs(),
                                 { { "access_token", token }, { "expand", "true" } }));
  // The plug-in is stopped before the file is read, so that no entry is still to be written.
  plugin_.Stop();

  const std::string content = VantiroTests::TemporaryDirectory::ReadFile(path);
  // The payload part is enough to search for: it would appear in any entry that held the whole
  // token.
  EXPECT_EQ(std::string::npos, content.find(Split(token)[1])) << content;
  EXPECT_NE(std::string::npos, content.find("\"user\":\"alice\"")) << content;
  // "expand" follows the "?" directly although "access_token" was sent before it: the token's
  // argument is taken out and the others stay.
  EXPECT_NE(std::string::npos, content.find("?expand=true")) << content;
}


TEST_F(OidcProviderTest, AProviderOverHttpsIsTrustedThroughTheWebServiceCertificateAuthorities)
{
  // The provider's key set served over https:// by two servers: one with a certificate of the
  // authority that "WebServiceCaBundle" names, one with a certificate signed by itself
  VantiroTests::TestCertificates certificates;
  // Index 0 is the server with the authority's certificate, index 1 the self-signed one, here and
  // in the expectations at the end.
  std::unique_ptr<VantiroTests::TestWebService> servers[2];
  const char* const CERTIFICATES[] = { "Server", "SelfSigned" };
  for (int i = 0; i < 2; i++)
  {
    VantiroTests::TestServerOptions options;
    options.certificateFile = certificates.GetCertificate(CERTIFICATES[i]);
    options.keyFile = certificates.GetKey(CERTIFICATES[i]);
    servers[i].reset(new VantiroTests::TestWebService(options));

    Json::Value metadata;
    // Discovery requires the "issuer" of the metadata to equal the issuer under which it was
    // looked up, so each server names its own address.
    metadata["issuer"] = servers[i]->GetRootUrl();
    metadata["jwks_uri"] = servers[i]->GetUrl("/jwks");
    servers[i]->SetJsonAnswer("GET", "/.well-known/openid-configuration", metadata);
    // Both servers publish the keys of provider_, with which SignClaims() signs. A token for
    // either would verify, which leaves the certificate as the only difference between them.
    servers[i]->SetJsonAnswer("GET", "/jwks", ParseJson(provider_.GetKeySet()));
  }

  Json::Value section;
  section["WebServiceCaBundle"] = certificates.GetAuthority();
  // These two are put in before Start() appends its own two providers. They map roles only, which
  // suffices for a request that has no label to test.
  for (int i = 0; i < 2; i++)
  {
    Json::Value provider;
    provider["Issuer"] = servers[i]->GetRootUrl();
    provider["Audience"] = "vantiro";
    provider["PermissionsClaim"] = "realm_access.roles";
    provider["RolePermissions"] = ParseJson(R"({"admin": ["all"]})");
    section["OpenIdConnect"]["Providers"].append(provider);
  }
  ASSERT_NO_FATAL_FAILURE(Start("{}", section));

  const std::string study = "/system";   // no label to test
  EXPECT_EQ(1, Get(study, SignClaims(R"({"iss": ")" + servers[0]->GetRootUrl() + "\"}")));
  EXPECT_EQ(0, Get(study, SignClaims(R"({"iss": ")" + servers[1]->GetRootUrl() + "\"}")));
  // A failed TLS handshake counts as "no answer": the metadata is not read, so no key is ever
  // found for this issuer.
  EXPECT_TRUE(HasLineContaining(VantiroTests::LEVEL_WARNING, "\"" + servers[1]->GetRootUrl() +
                                "\" cannot be used (metadata: no answer)"));
}
