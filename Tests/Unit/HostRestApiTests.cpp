/*
 * Runs the plugin's REST, JSON, answer and exception helpers against a test host whose replies are
 * set in advance and whose log lines, posted bodies, answers and memory count can be read back. A
 * typical test registers canned replies, calls a helper, then compares both the result and what
 * the host recorded. The fixture resets that shared host before each test that uses it and checks
 * afterwards that no host memory is still held. Two tests of pure JSON formatting and reading do
 * without the fixture. The last part wraps small callbacks in Protect and checks which error code
 * and details reach the host.
 */
#include "Framework/VantiroException.h"
#include "Plugin/Audit/Metrics.h"
#include "PluginWrapper/HostRestApi.h"
#include "PluginWrapper/MemoryBuffer.h"
#include "PluginWrapper/Protect.h"
#include "PluginWrapper/VantiroString.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TestHost.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

using VantiroTests::ErrorCodeOf;
using VantiroTests::TestHost;

namespace
{
  class HostRestApiTest : public ::testing::Test
  {
  protected:
    TestHost& host_ = TestHost::Get();

    void SetUp() override
    {
      host_.Reset();
      host_.RecordAnswers();
    }

    void TearDown() override
    {
      // Locals of the test body are already destroyed when this runs, so a count other than 0
      // means that a buffer or string did not give its memory back, whatever else the test
      // checked.
      EXPECT_EQ(0, Outstanding()) << "host memory not released";
    }

    long Outstanding()
    {
      return host_.GetHost().GetOutstandingAllocations();
    }

    std::vector<std::string> Errors()
    {
      return host_.GetHost().GetLogMessages(VantiroTests::LEVEL_ERROR);
    }
  };
}


TEST_F(HostRestApiTest, GetOfAnUnknownUriLeavesTheJsonUntouched)
{
  // The last argument is the error code that the host returns for this URI. "/unknown" has no
  // canned reply at all and fails with 17 instead; both codes must end as a plain false, not as an
  // exception.
  host_.SetCannedAnswer(HostService_RestApiGet, "/missing", "", 7);

  // A recognisable value, so that a helper which clears or overwrites its output on failure is
  // noticed.
  Json::Value json = "untouched";
  EXPECT_FALSE(VantiroPlugins::RestApiGet(json, "/unknown"));   // 17
  EXPECT_FALSE(VantiroPlugins::RestApiGet(json, "/missing"));   // 7
  EXPECT_EQ(Json::Value("untouched"), json);
  EXPECT_TRUE(Errors().empty());
}


TEST_F(HostRestApiTest, OtherHostErrorsAreRethrownWithoutDetails)
{
  host_.SetCannedAnswer(HostService_RestApiGet, "/bad", "", 8);
  host_.SetCannedAnswer(HostService_RestApiPost, "/forbidden", "", 45);

  Json::Value json;
  // Starts as true so that the check below can only pass if ErrorCodeOf has really written false
  // into it.
  bool hasDetails = true;
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest, ErrorCodeOf([&] { VantiroPlugins::RestApiGet(json, "/bad"); }, &hasDetails));
  EXPECT_FALSE(hasDetails);
  EXPECT_EQ(Vantiro::ErrorCode_ForbiddenAccess, ErrorCodeOf([&] { VantiroPlugins::RestApiPost(json, "/forbidden", "x", 1); }));
}


TEST_F(HostRestApiTest, GetParsesTheAnswer)
{
  // The line comment ends at the "\n" inside the text, so "Labels" is still a live member and must
  // be found by the parser.
  host_.SetCannedGet("/studies/a", "{ \"ID\" : \"a\", // comment\n \"Labels\" : [ \"x\" ] }");

  Json::Value json;
  EXPECT_TRUE(VantiroPlugins::RestApiGet(json, "/studies/a"));
  EXPECT_EQ("a", json["ID"].asString());
  EXPECT_EQ("x", json["Labels"][0].asString());
}


TEST_F(HostRestApiTest, EmptyAnswerSucceedsWithoutParsing)
{
  // No error code is given here, so the call succeeds with a body of zero bytes. The helpers then
  // return true and leave the output alone, which means that a caller must not take true as proof
  // that its value was filled.
  host_.SetCannedAnswer(HostService_RestApiPost, "/tools/find", "");
  host_.SetCannedGet("/empty", "");

  Json::Value json = "untouched";
  EXPECT_TRUE(VantiroPlugins::RestApiPost(json, "/tools/find", Json::Value(Json::objectValue)));
  EXPECT_TRUE(VantiroPlugins::RestApiGet(json, "/empty"));
  EXPECT_EQ(Json::Value("untouched"), json);
  EXPECT_TRUE(Errors().empty());

  VantiroPlugins::MemoryBuffer buffer;
  EXPECT_TRUE(buffer.RestApiGet("/empty"));
  // The buffer reports the empty answer as a success too, but an explicit conversion of zero bytes
  // is refused with an exception. Callers that use the buffer directly have to expect this case.
  EXPECT_EQ(Vantiro::ErrorCode_InternalError, ErrorCodeOf([&] { buffer.ToJson(json); }));
}


TEST_F(HostRestApiTest, UnparsableAnswerRaisesBadFileFormatAfterTwoLines)
{
  host_.SetCannedGet("/garbage", "{ not json");

  Json::Value json;
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { VantiroPlugins::RestApiGet(json, "/garbage"); }));

  const std::vector<std::string> errors = Errors();
  // The parser logs the reason first and the conversion then logs its own line before raising. The
  // assertion stops the test here if the count differs, since both entries are indexed next.
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors[0].find("Cannot parse JSON: "));
  EXPECT_EQ("Cannot convert some memory buffer to JSON", errors[1]);
}


TEST_F(HostRestApiTest, PostSendsCompactJson)
{
  host_.SetCannedAnswer(HostService_RestApiPost, "/tools/find", "[ \"a\" ]");

  Json::Value body;
  body["Level"] = "Study";
  body["Query"] = Json::objectValue;

  Json::Value json;
  EXPECT_TRUE(VantiroPlugins::RestApiPost(json, "/tools/find", body));
  EXPECT_EQ("a", json[0].asString());

  const std::vector<TestHost::Post> posts = host_.GetPosts();
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ("/tools/find", posts[0].uri);
  // Json::Value keeps object members sorted by name, so the expected text does not depend on the
  // order of the assignments above.
  EXPECT_EQ("{\"Level\":\"Study\",\"Query\":{}}", posts[0].body);
}


TEST_F(HostRestApiTest, PostedBodyKeepsNoCommentOfTheRequest)
{
  // A line comment written into the single line would hide the members after
  // it (here the label restriction that a route adds before forwarding).
  const std::string request =
    "{ \"Expand\" : true, // hide the rest\n \"Level\" : \"Study\", \"Query\" : {} /* a\nb */ }";

  Json::Value query;
  // This reader keeps comments attached to the values, so it is the writer that has to drop them
  // when the query is posted.
  ASSERT_TRUE(VantiroPlugins::ReadJson(query, request));
  query["Labels"].append("cardio");
  query["LabelsConstraint"] = "Any";

  host_.SetCannedAnswer(HostService_RestApiPost, "/tools/find", "[]");
  Json::Value answer;
  EXPECT_TRUE(VantiroPlugins::RestApiPost(answer, "/tools/find", query));

  const std::vector<TestHost::Post> posts = host_.GetPosts();
  ASSERT_EQ(1u, posts.size());
  // "Labels" was added last but sorts between "Expand" and "Level". The comment stood right after
  // "Expand", so writing it out would have swallowed everything that follows on this line.
  EXPECT_EQ("{\"Expand\":true,\"Labels\":[\"cardio\"],\"LabelsConstraint\":\"Any\","
            "\"Level\":\"Study\",\"Query\":{}}", posts[0].body);

  std::string text;
  VantiroPlugins::WriteFastJson(text, query);
  EXPECT_EQ(posts[0].body, text);
}


TEST_F(HostRestApiTest, HeldBufferIsReleasedBeforeTheNextCall)
{
  host_.SetCannedGet("/a", "1");
  host_.SetCannedGet("/b", "2");

  {
    VantiroPlugins::MemoryBuffer buffer;
    ASSERT_TRUE(buffer.RestApiGet("/a"));
    EXPECT_EQ(1, Outstanding());

    // Reuses a buffer that still holds the answer of "/a". The host notes the number of live
    // allocations at each REST call; entry 1 belongs to this second call and must be 0, so the old
    // answer is freed before the request and not after it.
    ASSERT_TRUE(buffer.RestApiGet("/b"));
    ASSERT_EQ(2u, host_.GetOutstandingAtRestCalls().size());
    EXPECT_EQ(0, host_.GetOutstandingAtRestCalls()[1]);
    EXPECT_EQ(std::string("2"), std::string(static_cast<const char*>(buffer.GetData()), buffer.GetSize()));

    // A failed call also discards the previous content: the "2" is gone, and the buffer does not
    // keep showing a stale answer.
    EXPECT_FALSE(buffer.RestApiGet("/unknown"));
    EXPECT_EQ(nullptr, buffer.GetData());
    EXPECT_EQ(0u, buffer.GetSize());
    EXPECT_EQ(0, Outstanding());

    // Fills the buffer once more so that the destructor has something to release at the end of the
    // block.
    ASSERT_TRUE(buffer.RestApiGet("/a"));
  }

  EXPECT_EQ(0, Outstanding());  // released by the destructor
}


namespace
{
  // The count of host REST calls of that kind and outcome in the metrics' text
  uint64_t CountedRestCalls(const VantiroPlugins::Metrics& metrics, const char* call, const char* outcome)
  {
    std::string text;
    metrics.Format(text);
    // The trailing space belongs to the search key: what follows it is the number itself. For a
    // line ending in "outcome=\"success\"} 3", the substring starts at "3" and stoull stops at the
    // first character that is no digit.
    const std::string name = std::string("vantiro_authorization_host_rest_calls_total{call=\"") + call +
                             "\",outcome=\"" + outcome + "\"} ";
    const size_t at = text.find(name);
    EXPECT_NE(std::string::npos, at) << name;
    return (at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size())));
  }
}


TEST_F(HostRestApiTest, RestCallsAreCountedByOutcomeWhileMetricsAreOn)
{
  using VantiroPlugins::Metrics;

  host_.SetCannedAnswer(HostService_RestApiGet, "/missing", "", 7);
  host_.SetCannedAnswer(HostService_RestApiGet, "/bad", "", 8);
  host_.SetCannedGet("/ok", "{}");
  host_.SetCannedAnswer(HostService_RestApiPost, "/ok", "{}");
  host_.SetCannedAnswer(HostService_RestApiPost, "/forbidden", "", 45);

  // Codes 7 and 17 share the outcome "not_found", while 8 and 45 count as "error". "/ok" is
  // registered for both GET and POST, as the two kinds have separate counters.
  const struct
  {
    bool post;
    const char* uri;
    const char* call;
    const char* outcome;
  } cases[] = {
    { false, "/ok", "rest_get", "success" },
    { false, "/unknown", "rest_get", "not_found" },   // 17
    { false, "/missing", "rest_get", "not_found" },   // 7
    { false, "/bad", "rest_get", "error" },
    { true, "/ok", "rest_post", "success" },
    { true, "/forbidden", "rest_post", "error" },
  };

  Metrics metrics(60);
  // Each call gets its own buffer, so its answer is released on return. The result is dropped
  // because the outcome is read from the metrics.
  const auto call = [&metrics] (bool post, const char* uri, bool observed = true)
  {
    VantiroPlugins::MemoryBuffer buffer(observed ? &metrics : nullptr);
    try
    {
      post ? buffer.RestApiPost(uri, "x", 1) : buffer.RestApiGet(uri);
    }
    catch (const Vantiro::VantiroException&)
    {
      // Counted before it is raised
    }
  };

  for (const auto& c : cases)
  {
    // Two rows feed the same counter, so the test compares the difference and not the total:
    // "/missing" takes "not_found" from 1 to 2.
    const uint64_t before = CountedRestCalls(metrics, c.call, c.outcome);
    call(c.post, c.uri);
    EXPECT_EQ(before + 1, CountedRestCalls(metrics, c.call, c.outcome)) << c.uri;
  }

  // Metrics off (no observer): the calls are not observed
  const uint64_t before = CountedRestCalls(metrics, "rest_get", "success");
  call(false, "/ok", false);
  EXPECT_EQ(before, CountedRestCalls(metrics, "rest_get", "success"));
}


TEST_F(HostRestApiTest, AnswersGoThroughTheHost)
{
  // A made-up address that must never be dereferenced; the helpers just hand it on to the host.
  VantiroPluginRestOutput* output = reinterpret_cast<VantiroPluginRestOutput*>(0x1234);

  VantiroPlugins::AnswerJson(Json::Value(Json::objectValue), output);
  VantiroPlugins::AnswerHttpError(403, output);

  const std::vector<TestHost::SentAnswer> answers = host_.GetAnswers();
  ASSERT_EQ(2u, answers.size());
  EXPECT_EQ(HostService_AnswerBuffer, answers[0].service);
  EXPECT_EQ("{}", answers[0].body);
  EXPECT_EQ("application/json", answers[0].mimeType);
  EXPECT_EQ(HostService_SendHttpStatusCode, answers[1].service);
  EXPECT_EQ(403, answers[1].status);
}


TEST(HostJson, WritersAreCompactOrIndentedByThreeSpaces)
{
  Json::Value value;
  value["a"] = 1;
  value["b"] = "x";

  // Starts non-empty to show that the writer replaces the text instead of appending to it.
  std::string text = "previous content";
  VantiroPlugins::WriteFastJson(text, value);
  EXPECT_EQ("{\"a\":1,\"b\":\"x\"}", text);

  VantiroPlugins::WriteStyledJson(text, value);
  EXPECT_EQ("{\n   \"a\" : 1,\n   \"b\" : \"x\"\n}", text);
}


TEST(HostJson, BothReadersAcceptComments)
{
  const std::string text = "// leading\n{ \"a\" : 1 /* inline */ }";

  Json::Value withComments;
  ASSERT_TRUE(VantiroPlugins::ReadJson(withComments, text));
  EXPECT_EQ(1, withComments["a"].asInt());
  // The two readers differ only in what they keep: here the leading comment stays attached to the
  // value, below it is accepted and dropped.
  EXPECT_TRUE(withComments.hasComment(Json::commentBefore));

  Json::Value withoutComments;
  ASSERT_TRUE(VantiroPlugins::ReadJsonWithoutComments(withoutComments, text));
  EXPECT_EQ(1, withoutComments["a"].asInt());
  EXPECT_FALSE(withoutComments.hasComment(Json::commentBefore));

  Json::Value fromBytes;
  ASSERT_TRUE(VantiroPlugins::ReadJson(fromBytes, text.data(), text.size()));
  EXPECT_EQ(withComments, fromBytes);
}


TEST_F(HostRestApiTest, ReadersReportFailures)
{
  Json::Value value;
  // Empty text, a truncated array and a null pointer of length 0 all give false without an
  // exception, and each logs exactly one line.
  EXPECT_FALSE(VantiroPlugins::ReadJson(value, ""));
  EXPECT_FALSE(VantiroPlugins::ReadJsonWithoutComments(value, "[ 1, "));
  EXPECT_FALSE(VantiroPlugins::ReadJson(value, nullptr, 0));

  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(3u, errors.size());
  for (const std::string& error : errors)
  {
    EXPECT_EQ(0u, error.find("Cannot parse JSON: ")) << error;
  }
}


TEST_F(HostRestApiTest, HostStringsAreReleasedAndParsed)
{
  host_.GetHost().SetConfiguration("previous");  // any text the host hands out

  {
    VantiroPlugins::VantiroString text;
    Json::Value value;
    EXPECT_EQ(Vantiro::ErrorCode_InternalError, ErrorCodeOf([&] { text.ToJsonWithoutComments(value); }));
    EXPECT_EQ("Cannot convert an empty memory buffer to JSON", Errors().back());

    char* first = host_.GetHost().AllocateText("[ 1 ]");
    // The string takes over the host's memory here, so the test must not free it itself.
    text.Assign(first);

    text.ToJsonWithoutComments(value);
    EXPECT_EQ(1, value[0].asInt());

    char* second = host_.GetHost().AllocateText("[ oops");
    text.Assign(second);
    EXPECT_EQ(1, Outstanding());  // the first text was released

    EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { text.ToJsonWithoutComments(value); }));
    EXPECT_EQ("Cannot convert some memory buffer to JSON", Errors().back());

    // Assigning null releases the current text at once, so the count reaches 0 before the
    // destructor runs.
    text.Assign(nullptr);
    EXPECT_EQ(nullptr, text.GetContent());
    EXPECT_EQ(0, Outstanding());
  }
}


namespace
{
  // This callback and the ones after it each end in a different way, and the table in the barrier
  // test pairs each with its expected result.
  void Succeeds(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
  }

  void ThrowsWithEmptyDetails(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    // Empty details still count as details: the barrier forwards "" once, whereas an exception
    // built from a code alone forwards nothing.
    throw Vantiro::VantiroException(Vantiro::ErrorCode_ForbiddenAccess, "", false);
  }

  void ThrowsWithDetails(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest, "the details", true);
  }

  void ThrowsWithoutDetails(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw Vantiro::VantiroException(Vantiro::ErrorCode_UnknownResource);
  }

  void ThrowsWithALineBreakInTheDetails(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange, "level 'x\r\nforged'", false);
  }

  void ThrowsUnknownCode(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw Vantiro::VantiroException(static_cast<Vantiro::ErrorCode>(2005));
  }

  void FailsNumberConversion(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    // Raises boost::bad_lexical_cast, which derives from std::exception. It has its own code, 15,
    // so the barrier must tell it apart before the general case that gives 1.
    boost::lexical_cast<int>("not a number");
  }

  void ThrowsStandardException(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw std::runtime_error("boom");
  }

  void ThrowsSomethingElse(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    // An int does not derive from std::exception, so only a catch-all handler can stop it.
    throw 42;
  }

  // Protect takes the callback as a template argument, which leaves no room for captured state, so
  // the arguments are stored at namespace scope. The fixture does not reset them.
  const VantiroPluginHttpRequest* seenRequest = nullptr;
  std::string seenUrl;

  void RecordsArguments(VantiroPluginRestOutput*, const char* url, const VantiroPluginHttpRequest* request)
  {
    seenUrl = url;
    seenRequest = request;
  }
}


TEST_F(HostRestApiTest, BarrierTurnsEveryFailureIntoAnErrorCode)
{
  struct Case
  {
    const char* name;
    VantiroPluginRestCallback callback;
    VantiroPluginErrorCode expected;
    bool forwardsDetails;
    const char* details;
  };

  using VantiroPlugins::Internals::Protect;

  // The doubled backslashes in the "control characters" row stand for visible text: the line break
  // must arrive as the four characters \r\n, keeping the details on one line.
  const Case cases[] = {
    { "success", Protect<Succeeds>, 0, false, "" },
    { "empty details", Protect<ThrowsWithEmptyDetails>, 45, true, "" },
    { "details", Protect<ThrowsWithDetails>, 8, true, "the details" },
    { "no details", Protect<ThrowsWithoutDetails>, 17, false, "" },
    { "control characters", Protect<ThrowsWithALineBreakInTheDetails>, 3, true, "level 'x\\r\\nforged'" },
    { "host code", Protect<ThrowsUnknownCode>, 2005, false, "" },
    { "number conversion", Protect<FailsNumberConversion>, 15, false, "" },
    { "standard exception", Protect<ThrowsStandardException>, 1, false, "" },
    { "anything else", Protect<ThrowsSomethingElse>, 1, false, "" },
  };

  VantiroPluginRestOutput* output = reinterpret_cast<VantiroPluginRestOutput*>(0x42);
  const VantiroPluginHttpRequest request = {};

  for (const Case& c : cases)
  {
    // Each row expects at most one forwarded detail, so nothing recorded for the previous row may
    // remain.
    host_.ClearAnswers();

    EXPECT_EQ(c.expected, c.callback(output, "/auth/x", &request)) << c.name;
    EXPECT_TRUE(host_.GetAnswers().empty()) << c.name;  // the barrier never answers itself

    const std::vector<std::pair<std::string, uint8_t> > errorDetails = host_.GetErrorDetails();
    if (c.forwardsDetails)
    {
      ASSERT_EQ(1u, errorDetails.size()) << c.name;
      EXPECT_EQ(c.details, errorDetails[0].first);
      EXPECT_EQ(0, errorDetails[0].second);  // already logged
    }
    else
    {
      EXPECT_TRUE(errorDetails.empty()) << c.name;
    }
  }
}


TEST_F(HostRestApiTest, BarrierPassesItsArgumentsUnchanged)
{
  const VantiroPluginHttpRequest request = {};
  EXPECT_EQ(0, VantiroPlugins::Internals::Protect<RecordsArguments>(nullptr, "/auth/tokens/x", &request));
  EXPECT_EQ("/auth/tokens/x", seenUrl);
  // Compares addresses, so a copy of the request with equal content would fail.
  EXPECT_EQ(&request, seenRequest);
}
