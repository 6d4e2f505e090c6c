#include "Framework/VantiroException.h"
#include "PluginWrapper/HostRestApi.h"
#include "PluginWrapper/MemoryBuffer.h"
#include "PluginWrapper/Protect.h"
#include "PluginWrapper/VantiroString.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/FakeHostContext.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

using VantiroTests::ErrorCodeOf;
using VantiroTests::FakeHostContext;

namespace
{
  class HostRestApiTest : public ::testing::Test
  {
  protected:
    FakeHostContext* host_ = nullptr;

    void SetUp() override
    {
      host_ = &FakeHostContext::Install();
    }

    void TearDown() override
    {
      EXPECT_EQ(0, host_->outstanding) << "host memory not released";
    }

    std::vector<std::string> Errors() const
    {
      return host_->GetMessages(HostService_LogError);
    }
  };
}


TEST_F(HostRestApiTest, GetOfAnUnknownUriLeavesTheJsonUntouched)
{
  host_->getAnswers["/missing"].code = 7;

  Json::Value json = "untouched";
  EXPECT_FALSE(VantiroPlugins::RestApiGet(json, "/unknown"));   // 17
  EXPECT_FALSE(VantiroPlugins::RestApiGet(json, "/missing"));   // 7
  EXPECT_EQ(Json::Value("untouched"), json);
  EXPECT_TRUE(Errors().empty());
}


TEST_F(HostRestApiTest, OtherHostErrorsAreRethrownWithoutDetails)
{
  host_->getAnswers["/bad"].code = 8;
  host_->postAnswers["/forbidden"].code = 45;

  Json::Value json;
  bool hasDetails = true;
  EXPECT_EQ(Vantiro::ErrorCode_BadRequest, ErrorCodeOf([&] { VantiroPlugins::RestApiGet(json, "/bad"); }, &hasDetails));
  EXPECT_FALSE(hasDetails);
  EXPECT_EQ(Vantiro::ErrorCode_ForbiddenAccess, ErrorCodeOf([&] { VantiroPlugins::RestApiPost(json, "/forbidden", "x", 1); }));
}


TEST_F(HostRestApiTest, GetParsesTheAnswer)
{
  host_->getAnswers["/studies/a"].body = "{ \"ID\" : \"a\", // comment\n \"Labels\" : [ \"x\" ] }";

  Json::Value json;
  EXPECT_TRUE(VantiroPlugins::RestApiGet(json, "/studies/a"));
  EXPECT_EQ("a", json["ID"].asString());
  EXPECT_EQ("x", json["Labels"][0].asString());
}


TEST_F(HostRestApiTest, EmptyAnswerSucceedsWithoutParsing)
{
  host_->postAnswers["/tools/find"].body = "";
  host_->getAnswers["/empty"].body = "";

  Json::Value json = "untouched";
  EXPECT_TRUE(VantiroPlugins::RestApiPost(json, "/tools/find", Json::Value(Json::objectValue)));
  EXPECT_TRUE(VantiroPlugins::RestApiGet(json, "/empty"));
  EXPECT_EQ(Json::Value("untouched"), json);
  EXPECT_TRUE(Errors().empty());

  VantiroPlugins::MemoryBuffer buffer;
  EXPECT_TRUE(buffer.RestApiGet("/empty"));
  EXPECT_EQ(Vantiro::ErrorCode_InternalError, ErrorCodeOf([&] { buffer.ToJson(json); }));
}


TEST_F(HostRestApiTest, UnparsableAnswerRaisesBadFileFormatAfterTwoLines)
{
  host_->getAnswers["/garbage"].body = "{ not json";

  Json::Value json;
  EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { VantiroPlugins::RestApiGet(json, "/garbage"); }));

  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors[0].find("Cannot parse JSON: "));
  EXPECT_EQ("Cannot convert some memory buffer to JSON", errors[1]);
}


TEST_F(HostRestApiTest, PostSendsCompactJson)
{
  host_->postAnswers["/tools/find"].body = "[ \"a\" ]";

  Json::Value body;
  body["Level"] = "Study";
  body["Query"] = Json::objectValue;

  Json::Value json;
  EXPECT_TRUE(VantiroPlugins::RestApiPost(json, "/tools/find", body));
  EXPECT_EQ("a", json[0].asString());

  ASSERT_EQ(1u, host_->posts.size());
  EXPECT_EQ("/tools/find", host_->posts[0].first);
  EXPECT_EQ("{\"Level\":\"Study\",\"Query\":{}}", host_->posts[0].second);
}


TEST_F(HostRestApiTest, PostedBodyKeepsNoCommentOfTheRequest)
{
  // A line comment written into the single line would hide the members after
  // it (here the label restriction that a route adds before forwarding).
  const std::string request =
    "{ \"Expand\" : true, // hide the rest\n \"Level\" : \"Study\", \"Query\" : {} /* a\nb */ }";

  Json::Value query;
  ASSERT_TRUE(VantiroPlugins::ReadJson(query, request));
  query["Labels"].append("cardio");
  query["LabelsConstraint"] = "Any";

  host_->postAnswers["/tools/find"].body = "[]";
  Json::Value answer;
  EXPECT_TRUE(VantiroPlugins::RestApiPost(answer, "/tools/find", query));

  ASSERT_EQ(1u, host_->posts.size());
  EXPECT_EQ("{\"Expand\":true,\"Labels\":[\"cardio\"],\"LabelsConstraint\":\"Any\","
            "\"Level\":\"Study\",\"Query\":{}}", host_->posts[0].second);

  std::string text;
  VantiroPlugins::WriteFastJson(text, query);
  EXPECT_EQ(host_->posts[0].second, text);
}


TEST_F(HostRestApiTest, HeldBufferIsReleasedBeforeTheNextCall)
{
  host_->getAnswers["/a"].body = "1";
  host_->getAnswers["/b"].body = "2";

  {
    VantiroPlugins::MemoryBuffer buffer;
    ASSERT_TRUE(buffer.RestApiGet("/a"));
    EXPECT_EQ(1, host_->outstanding);

    ASSERT_TRUE(buffer.RestApiGet("/b"));
    ASSERT_EQ(2u, host_->outstandingAtRestCall.size());
    EXPECT_EQ(0, host_->outstandingAtRestCall[1]);
    EXPECT_EQ(std::string("2"), std::string(static_cast<const char*>(buffer.GetData()), buffer.GetSize()));

    EXPECT_FALSE(buffer.RestApiGet("/unknown"));
    EXPECT_EQ(nullptr, buffer.GetData());
    EXPECT_EQ(0u, buffer.GetSize());
    EXPECT_EQ(0, host_->outstanding);

    ASSERT_TRUE(buffer.RestApiGet("/a"));
  }

  EXPECT_EQ(0, host_->outstanding);  // released by the destructor
}


TEST_F(HostRestApiTest, AnswersGoThroughTheHost)
{
  VantiroPluginRestOutput* output = reinterpret_cast<VantiroPluginRestOutput*>(0x1234);

  VantiroPlugins::AnswerJson(Json::Value(Json::objectValue), output);
  VantiroPlugins::AnswerHttpError(403, output);

  ASSERT_EQ(2u, host_->answers.size());
  EXPECT_EQ(HostService_AnswerBuffer, host_->answers[0].service);
  EXPECT_EQ("{}", host_->answers[0].body);
  EXPECT_EQ("application/json", host_->answers[0].mimeType);
  EXPECT_EQ(HostService_SendHttpStatusCode, host_->answers[1].service);
  EXPECT_EQ(403, host_->answers[1].status);
}


TEST(HostJson, WritersAreCompactOrIndentedByThreeSpaces)
{
  Json::Value value;
  value["a"] = 1;
  value["b"] = "x";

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
  host_->configuration = "previous";  // any text the fake hands out

  {
    VantiroPlugins::VantiroString text;
    Json::Value value;
    EXPECT_EQ(Vantiro::ErrorCode_InternalError, ErrorCodeOf([&] { text.ToJsonWithoutComments(value); }));
    EXPECT_EQ("Cannot convert an empty memory buffer to JSON", Errors().back());

    char* first = static_cast<char*>(malloc(8));
    strcpy(first, "[ 1 ]");
    host_->outstanding++;
    text.Assign(first);

    text.ToJsonWithoutComments(value);
    EXPECT_EQ(1, value[0].asInt());

    char* second = static_cast<char*>(malloc(8));
    strcpy(second, "[ oops");
    host_->outstanding++;
    text.Assign(second);
    EXPECT_EQ(1, host_->outstanding);  // the first text was released

    EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, ErrorCodeOf([&] { text.ToJsonWithoutComments(value); }));
    EXPECT_EQ("Cannot convert some memory buffer to JSON", Errors().back());

    text.Assign(nullptr);
    EXPECT_EQ(nullptr, text.GetContent());
    EXPECT_EQ(0, host_->outstanding);
  }
}


namespace
{
  void Succeeds(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
  }

  void ThrowsWithEmptyDetails(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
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
    boost::lexical_cast<int>("not a number");
  }

  void ThrowsStandardException(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw std::runtime_error("boom");
  }

  void ThrowsSomethingElse(VantiroPluginRestOutput*, const char*, const VantiroPluginHttpRequest*)
  {
    throw 42;
  }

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
    host_->errorDetails.clear();
    host_->answers.clear();

    EXPECT_EQ(c.expected, c.callback(output, "/auth/x", &request)) << c.name;
    EXPECT_TRUE(host_->answers.empty()) << c.name;  // the barrier never answers itself

    if (c.forwardsDetails)
    {
      ASSERT_EQ(1u, host_->errorDetails.size()) << c.name;
      EXPECT_EQ(c.details, host_->errorDetails[0].first);
      EXPECT_EQ(0, host_->errorDetails[0].second);  // already logged
    }
    else
    {
      EXPECT_TRUE(host_->errorDetails.empty()) << c.name;
    }
  }
}


TEST_F(HostRestApiTest, BarrierPassesItsArgumentsUnchanged)
{
  const VantiroPluginHttpRequest request = {};
  EXPECT_EQ(0, VantiroPlugins::Internals::Protect<RecordsArguments>(nullptr, "/auth/tokens/x", &request));
  EXPECT_EQ("/auth/tokens/x", seenUrl);
  EXPECT_EQ(&request, seenRequest);
}
