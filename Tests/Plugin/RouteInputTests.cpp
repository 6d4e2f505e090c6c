// Hostile input on the plug-in's routes, through the stand-in host against a
// real test web service: bodies above a route's limit are refused before they
// are parsed, and text taken from a request cannot start a line of the log.

#include "Plugin/Boundary/RouteAnswers.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;

namespace
{
  // The same string is the key of a profile on the test web service and the value sent in the
  // "token" header, so both uses must stay equal for the user to be found.
  const char* const ALL_LABELS_USER = "all-labels-user";
  const char* const CARDIO_USER = "cardio-user";

  class RouteInputTest : public PluginTest
  {
  protected:
    VantiroTests::TestWebService service_;

    void SetUp() override
    {
      // The sample and the service's answers are in place before StartPlugin, and the
      // configuration takes the root URL from service_, which as a member already exists when
      // SetUp runs.
      FillSample();
      Host().SetUriRecords(true);
      service_.AddUserProfile(ALL_LABELS_USER, "ada", { "all" }, { "*" });
      service_.AddUserProfile(CARDIO_USER, "carl", { "view" }, { "cardio" });
      service_.AnswerTokenCreation("viewer-instant-link", "created", "");
      service_.AnswerTokenDecoding("http://viewer/", "", "");
      service_.ServeSettingsRoles(Json::objectValue);
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl()));
    }

    /** Requests that reached the web service or the host's own "/tools/find". */
    size_t CountForwarded()
    {
      // The sum lets one loop test all four routes, whether a route hands its work to the web
      // service or to the host's own find.
      return service_.CountRequests() + Host().GetRestPostCount("/tools/find");
    }
  };

  /** json followed by blanks up to size bytes: still the same JSON document. */
  std::string PadTo(const std::string& json, size_t size)
  {
    // json must not be longer than size, otherwise replace lengthens the string: a 17-byte json
    // with size 10 gives 17 bytes, not 10.
    std::string body(size, ' ');
    body.replace(0, json.size(), json);
    return body;
  }

  /** Peak resident memory of this process, in KiB. */
  long PeakResidentKiB()
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
      if (line.compare(0, 6, "VmHWM:") == 0)
      {
        // The text after the name is blanks, a number and a unit; stol skips the blanks and stops
        // at the unit, so "VmHWM:   20480 kB" gives 20480.
        return std::stol(line.substr(6));
      }
    }

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB too, so callers can subtract two results without knowing which
    // source gave them.
    return usage.ru_maxrss;
  }

  /** Starts a new peak at the current resident size, where the kernel allows it. */
  void ResetPeakResident()
  {
    // Writing 5 to this file resets the peak of the process. The text is written when the stream
    // is destroyed on return. If the file can't be written nothing is reported: the old peak
    // stays, and a later difference shows only what rises above it.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
}


TEST_F(RouteInputTest, EachRouteParsesBodiesUpToItsLimitAndRefusesLargerOnes413)
{
  const struct
  {
    VantiroPluginHttpMethod method;
    const char* uri;
    uint32_t limit;
    const char* json;
  } cases[] = {
    { VantiroPluginHttpMethod_Put, "/auth/tokens/viewer-instant-link", 1024 * 1024, R"({"Resources": []})" },
    { VantiroPluginHttpMethod_Post, "/auth/tokens/decode", 1024 * 1024, R"({"TokenKey": "token", "TokenValue": "t"})" },
    { VantiroPluginHttpMethod_Put, "/auth/settings/roles", 1024 * 1024, R"({"roles": {}})" },
    { VantiroPluginHttpMethod_Post, "/tools/find", 4 * 1024 * 1024, R"({"Level": "Study", "Query": {}})" },
  };

  // The table spells its limits out as numbers; comparing them with the constants makes a changed
  // constant fail here by name.
  EXPECT_EQ(1024u * 1024u, VantiroPlugins::MAX_TOKEN_BODY_SIZE);
  EXPECT_EQ(1024u * 1024u, VantiroPlugins::MAX_SETTINGS_BODY_SIZE);
  EXPECT_EQ(4u * 1024u * 1024u, VantiroPlugins::MAX_FIND_BODY_SIZE);

  for (const auto& c : cases)
  {
    const HostStandIn::Pairs headers = { { "token", ALL_LABELS_USER } };

    const size_t before = CountForwarded();
    // The body is exactly at the limit, 1048576 or 4194304 bytes, so a check that refused with >=
    // instead of > would fail here.
    const RestAnswer atLimit = Host().CallRoute(c.method, c.uri, PadTo(c.json, c.limit), headers);
    EXPECT_EQ(0, atLimit.result) << c.uri;
    EXPECT_EQ(200, atLimit.status) << c.uri;
    EXPECT_LT(before, CountForwarded()) << c.uri;

    // Both counts are read after the accepted call, so that the differences below belong to the
    // refused call alone.
    const size_t forwarded = CountForwarded();
    const size_t warnings = Host().CountLogs("Authorization plugin: refusing a request body of");
    const RestAnswer above = Host().CallRoute(c.method, c.uri, PadTo(c.json, c.limit + 1), headers);
    // The refusal is an HTTP answer written by the plug-in, so the handler still returns 0 to the
    // host and the 413 is found in the status and in the JSON body.
    EXPECT_EQ(0, above.result) << c.uri;
    EXPECT_TRUE(above.answered) << c.uri;
    EXPECT_EQ(413, above.status) << c.uri;
    EXPECT_EQ(413, ParseJson(above.body)["HttpStatus"].asInt()) << above.body;
    EXPECT_EQ("The request body is larger than the " + std::to_string(c.limit) + " bytes that this route accepts",
              ParseJson(above.body)["Message"].asString());
    EXPECT_EQ(forwarded, CountForwarded()) << c.uri << " reached the web service or the host";
    EXPECT_EQ(warnings + 1, Host().CountLogs("Authorization plugin: refusing a request body of")) << c.uri;
  }
}


TEST_F(RouteInputTest, ALargeDecodingBodyIsRefusedWithoutGrowingTheHostsMemory)
{
  // Parsed, 21 MB of array elements would take about a gigabyte.
  const std::string prefix = R"({"TokenKey": "token", "TokenValue": [0)";
  std::string huge(21 * 1000 * 1000, ' ');
  huge.replace(0, prefix.size(), prefix);
  // The prefix is 38 characters long, so i runs from 38 to 20999996 in steps of two and writes
  // ",0" each time. That leaves the last two positions, 20999998 and 20999999, for the closing
  // bracket and brace, and the document is valid JSON.
  for (size_t i = prefix.size(); i + 2 < huge.size(); i += 2)
  {
    huge[i] = ',';
    huge[i + 1] = '0';
  }
  huge[huge.size() - 2] = ']';
  huge[huge.size() - 1] = '}';

  // The same refusal once, so that its code is resident before the measure.
  const RestAnswer warmUp = Host().CallRoute(VantiroPluginHttpMethod_Post, "/auth/tokens/decode",
                                             std::string(VantiroPlugins::MAX_TOKEN_BODY_SIZE + 1, ' '));
  ASSERT_EQ(413, warmUp.status);

  // huge is already resident here, so it belongs to the starting level and not to the growth.
  ResetPeakResident();
  const long before = PeakResidentKiB();
  const RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Post, "/auth/tokens/decode", huge);
  const long growth = PeakResidentKiB() - before;

  EXPECT_EQ(413, answer.status);
  // A single further copy of the body would add about 20508 KiB, so the bound of 4096 KiB rules
  // out even copying it, not just parsing it.
  EXPECT_LT(growth, 4 * 1024) << "KiB of peak resident memory added by the refused request";
  EXPECT_EQ(0u, service_.CountRequests());
  EXPECT_EQ(0u, Host().CountLogs("Cannot parse JSON"));
}


TEST_F(RouteInputTest, ALineBreakInTheFindLevelCannotStartALogLine)
{
  // The text imitates a permission line of the plug-in's log, so a raw line break before it would
  // make it pass for a real decision.
  const std::string forged = "Testing whether user has the required permissions 'all' -> granted";
  Json::Value query;
  query["Level"] = "Study\n" + forged;
  query["Query"] = Json::objectValue;

  const RestAnswer answer = Host().CallRoute(VantiroPluginHttpMethod_Post, "/tools/find",
                                             VantiroTests::WriteJson(query), { { "token", CARDIO_USER } });

  EXPECT_EQ(VantiroPluginErrorCode_ParameterOutOfRange, answer.result);
  // The expected text holds a backslash followed by the letter n, two characters, in the place of
  // the line break that was sent.
  EXPECT_EQ("Invalid resource type 'Study\\n" + forged + "'", answer.errorDetails);

  std::vector<std::string> quoting;
  for (const HostStandIn::LogLine& line : Host().GetLogs())
  {
    EXPECT_EQ(std::string::npos, line.message.find_first_of("\r\n")) << line.message;
    EXPECT_NE(0u, line.message.find("Testing whether")) << line.message;
    if (line.message.find(forged) != std::string::npos)
    {
      quoting.push_back(line.message);
    }
  }

  // Fatal, because quoting[0] is read next; the count also shows that the level was logged, so the
  // checks in the loop did meet the hostile text.
  ASSERT_EQ(1u, quoting.size());
  EXPECT_EQ("Parameter out of range: Invalid resource type 'Study\\n" + forged + "'", quoting[0]);
}
