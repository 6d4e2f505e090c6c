/*
 * Pins down the behaviour of the framework layer: error and status texts, exceptions, the logging
 * facade, text and JSON helpers, resource types and HTTP arguments. Most tests run a table of
 * inputs against expected results, with RaisedCode turning a raised exception into its error code.
 * Tests that look at log lines share one process-wide test host: StartHost resets it and picks the
 * version, the code under test logs, and GetLines reads back what arrived. Because that state
 * outlives a test, a test that counts lines has to start from a known host.
 */
#include "Framework/ControlCharacters.h"
#include "Framework/Enumerations.h"
#include "Framework/HttpToolbox.h"
#include "Framework/Logging.h"
#include "Framework/SerializationToolbox.h"
#include "Framework/Toolbox.h"
#include "Framework/VantiroException.h"
#include "PluginWrapper/HostLogSink.h"
#include "PluginWrapper/VantiroPluginInterface.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Vantiro;
using VantiroTests::RaisedCode;
using VantiroTests::TestHost;

namespace
{
  typedef HostStandIn::LogLine LoggedLine;

  // The test host in version, its log lines cleared, with the facade's plug-in name
  // (process-wide; an empty name clears one left by an earlier test).
  void StartHost(const std::string& version, const std::string& pluginName)
  {
    // Clearing comes last, so that a line logged by the two calls before it is not counted by a
    // test.
    TestHost::Get().Reset();
    TestHost::Get().SetVersion(version, pluginName);
    TestHost::Get().GetHost().ClearLogs();
  }

  // Returns a copy: lines logged afterwards do not show up in a vector already taken.
  std::vector<LoggedLine> GetLines()
  {
    return TestHost::Get().GetHost().GetLogs();
  }
}


// ---- Error codes, HTTP statuses and enumeration texts

TEST(ErrorCodeTest, TextsAndFallbacks)
{
  // An unlisted code gets a fallback text instead of raising. There are two fallbacks: 999999 is
  // an unknown code, while 1000000 is taken as an error of some plugin.
  const struct
  {
    int code;
    const char* text;
  } cases[] = {
    { -1, "Internal error" },
    { 0, "Success" },
    { 1, "Error encountered within the plugin engine" },
    { 3, "Parameter out of range" },
    { 35, "Cannot handle a NULL pointer" },
    { 45, "Access to a resource is forbidden" },
    { 46, "Duplicate resource" },
    { 1011, "SQLite: Bing a value while out of range (serious error)" },
    { 2021, "Use \"Content\" to inject an image into a new DICOM instance" },
    { 2044, "No request handler factory for DICOM C-GET SCP" },
    { 3000, "Unsupported media type" },
    { 47, "Unknown error code" },
    { 999999, "Unknown error code" },
    { -2, "Unknown error code" },
    { 1000000, "Error encountered within some plugin" },
  };

  for (const auto& c : cases)
  {
    EXPECT_STREQ(c.text, EnumerationToString(static_cast<ErrorCode>(c.code))) << c.code;
  }
}

TEST(ErrorCodeTest, EveryListedCodeHasItsOwnText)
{
  // The listed codes form three runs and a single one: 48 (-1 to 46), 16 (1000 to 1015), 45 (2000
  // to 2044) and 1 (3000), which makes 110. A new code has to extend its run here and raise both
  // counts.
  std::vector<int> listed;
  for (int i = -1; i <= 46; i++) listed.push_back(i);
  for (int i = 1000; i <= 1015; i++) listed.push_back(i);
  for (int i = 2000; i <= 2044; i++) listed.push_back(i);
  listed.push_back(3000);
  ASSERT_EQ(110u, listed.size());

  // A set drops duplicates, so it reaches 110 entries only if no two codes share a text.
  std::set<std::string> texts;
  for (int code : listed)
  {
    const std::string text = EnumerationToString(static_cast<ErrorCode>(code));
    EXPECT_NE("Unknown error code", text) << code;
    texts.insert(text);
  }
  EXPECT_EQ(110u, texts.size());

  // The codes just outside the runs, to catch a range that is one too long.
  for (int code : { 1016, 1999, 2045, 2999, 3001 })
  {
    EXPECT_STREQ("Unknown error code", EnumerationToString(static_cast<ErrorCode>(code))) << code;
  }
}

TEST(ErrorCodeTest, HttpStatusMapping)
{
  const struct
  {
    int code;
    // 500 is also what codes without a closer match get, such as -1 and 1000000. The pairs
    // 2018/2019 and 2025/2026 sit on both sides of the edges of a block that maps to 400.
    int status;
  } cases[] = {
    { 0, 200 }, { 3, 400 }, { 5, 400 }, { 8, 400 }, { 12, 400 }, { 15, 400 }, { 28, 400 },
    { 2018, 500 }, { 2019, 400 }, { 2025, 400 }, { 2026, 500 },
    { 29, 401 }, { 45, 403 }, { 7, 404 }, { 13, 404 }, { 17, 404 }, { 21, 404 },
    { 34, 406 }, { 43, 409 }, { 46, 409 }, { 3000, 415 }, { 41, 416 }, { 36, 503 }, { 42, 503 },
    { -1, 500 }, { 1, 500 }, { 6, 500 }, { 35, 500 }, { 1000000, 500 },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.status, ConvertErrorCodeToHttpStatus(static_cast<ErrorCode>(c.code))) << c.code;
  }
}

TEST(ErrorCodeTest, HttpReasonPhrases)
{
  EXPECT_STREQ("OK", EnumerationToString(static_cast<HttpStatus>(200)));
  EXPECT_STREQ("IM Used", EnumerationToString(static_cast<HttpStatus>(226)));
  EXPECT_STREQ("Temporary Redirect", EnumerationToString(static_cast<HttpStatus>(307)));
  EXPECT_STREQ("Request Entity Too Large", EnumerationToString(static_cast<HttpStatus>(413)));
  EXPECT_STREQ("Request-URI Too Long", EnumerationToString(static_cast<HttpStatus>(414)));
  EXPECT_STREQ("Requested Range Not Satisfiable", EnumerationToString(static_cast<HttpStatus>(416)));
  EXPECT_STREQ("Upgrade Required", EnumerationToString(static_cast<HttpStatus>(426)));
  EXPECT_STREQ("HTTP Version Not Supported", EnumerationToString(static_cast<HttpStatus>(505)));
  EXPECT_STREQ("Bandwidth Limit Exceeded", EnumerationToString(static_cast<HttpStatus>(509)));
  EXPECT_STREQ("Not Extended", EnumerationToString(static_cast<HttpStatus>(510)));

  struct Usual { int status; const char* phrase; };
  const Usual usual[] = {
    { 100, "Continue" }, { 201, "Created" }, { 204, "No Content" }, { 301, "Moved Permanently" },
    { 302, "Found" }, { 304, "Not Modified" }, { 400, "Bad Request" }, { 401, "Unauthorized" },
    { 403, "Forbidden" }, { 404, "Not Found" }, { 405, "Method Not Allowed" },
    { 500, "Internal Server Error" }, { 503, "Service Unavailable" },
  };
  for (const Usual& u : usual)
  {
    EXPECT_STREQ(u.phrase, EnumerationToString(static_cast<HttpStatus>(u.status))) << u.status;
  }

  // Every status of the known ranges has a phrase of its own.
  const std::pair<int, int> ranges[] = {
    { 100, 102 }, { 200, 208 }, { 226, 226 }, { 300, 305 }, { 307, 307 }, { 400, 417 },
    { 422, 424 }, { 426, 426 }, { 500, 507 }, { 509, 510 },
  };
  // Both ends of a pair are included, so { 226, 226 } stands for a single status.
  for (const auto& range : ranges)
  {
    for (int status = range.first; status <= range.second; status++)
    {
      const char* phrase = EnumerationToString(static_cast<HttpStatus>(status));
      ASSERT_NE(nullptr, phrase) << status;
      EXPECT_NE("", std::string(phrase)) << status;
    }
  }

  // The gaps between the ranges and the values beyond their ends. Unlike an unknown error code, an
  // unknown status has no fallback text and raises.
  for (int status : { -1, 0, 103, 209, 306, 308, 418, 421, 425, 508, 511 })
  {
    EXPECT_EQ(ErrorCode_ParameterOutOfRange,
              RaisedCode([&] { EnumerationToString(static_cast<HttpStatus>(status)); })) << status;
  }
}

TEST(ErrorCodeTest, MethodsLevelsAndCategories)
{
  EXPECT_STREQ("GET", EnumerationToString(HttpMethod_Get));
  EXPECT_STREQ("POST", EnumerationToString(HttpMethod_Post));
  EXPECT_STREQ("DELETE", EnumerationToString(HttpMethod_Delete));
  EXPECT_STREQ("PUT", EnumerationToString(HttpMethod_Put));
  // An unknown method gives "?", whereas an unknown log level or category, checked below, raises.
  EXPECT_STREQ("?", EnumerationToString(static_cast<HttpMethod>(4)));

  const std::pair<Logging::LogLevel, const char*> levels[] = {
    { Logging::LogLevel_ERROR, "ERROR" }, { Logging::LogLevel_WARNING, "WARNING" },
    { Logging::LogLevel_INFO, "INFO" }, { Logging::LogLevel_TRACE, "TRACE" },
  };
  for (const auto& level : levels)
  {
    EXPECT_STREQ(level.second, Logging::EnumerationToString(level.first)) << level.first;
  }
  EXPECT_EQ(ErrorCode_ParameterOutOfRange,
            RaisedCode([] { Logging::EnumerationToString(static_cast<Logging::LogLevel>(4)); }));

  // Categories are single bits. The value 3 combines 1 and 2 and so names no category, which is
  // why it raises further down.
  const std::pair<uint32_t, const char*> categories[] = {
    { 1, "generic" }, { 2, "plugins" }, { 4, "http" }, { 8, "sqlite" },
    { 16, "dicom" }, { 32, "jobs" }, { 64, "lua" },
  };
  for (const auto& category : categories)
  {
    EXPECT_STREQ(category.second, Logging::GetCategoryName(static_cast<Logging::LogCategory>(category.first)))
      << category.first;
  }
  EXPECT_EQ(ErrorCode_ParameterOutOfRange,
            RaisedCode([] { Logging::GetCategoryName(static_cast<Logging::LogCategory>(3)); }));
}


// ---- VantiroException

TEST(VantiroExceptionTest, DetailsAbsentOrEmpty)
{
  // HasDetails tells absent details from empty ones; GetDetails gives "" for both, so a caller can
  // use its result without a null check. Without an explicit status, the HTTP status follows from
  // the error code.
  const VantiroException none(ErrorCode_InexistentItem);
  EXPECT_FALSE(none.HasDetails());
  EXPECT_STREQ("", none.GetDetails());
  EXPECT_FALSE(none.HasBeenLogged());
  EXPECT_EQ(404, none.GetHttpStatus());
  EXPECT_STREQ("Accessing an inexistent item", none.What());

  const VantiroException empty(ErrorCode_BadRequest, "", false);
  EXPECT_TRUE(empty.HasDetails());
  EXPECT_STREQ("", empty.GetDetails());

  // A status passed to the constructor wins over the one that the error code maps to.
  const VantiroException explicitStatus(ErrorCode_BadRequest, HttpStatus_403_Forbidden);
  EXPECT_EQ(403, explicitStatus.GetHttpStatus());
  EXPECT_FALSE(explicitStatus.HasDetails());
}

TEST(VantiroExceptionTest, LogsOnceAtConstructionAndCopiesStartUnlogged)
{
  StartHost("mainline", "authorization");

  // The last argument asks for logging, which happens inside the constructor; HasBeenLogged
  // records that it was done.
  VantiroException logged(ErrorCode_BadFileFormat, HttpStatus_401_Unauthorized, "oops", true);
  EXPECT_TRUE(logged.HasBeenLogged());

  const VantiroException copy(logged);
  VantiroException assigned(ErrorCode_Success);
  assigned = logged;

  // The cast gives both list elements the same pointer type; without it the type of the braced
  // list could not be deduced from a const and a non-const pointer. Copies take over code, status
  // and details, but not the logged mark.
  for (const VantiroException* e : { &copy, static_cast<const VantiroException*>(&assigned) })
  {
    EXPECT_FALSE(e->HasBeenLogged());
    EXPECT_EQ(ErrorCode_BadFileFormat, e->GetErrorCode());
    EXPECT_EQ(401, e->GetHttpStatus());
    EXPECT_STREQ("oops", e->GetDetails());
  }

  // Assigning an exception without details drops the details held before.
  assigned = VantiroException(ErrorCode_NotImplemented);
  EXPECT_FALSE(assigned.HasDetails());
  EXPECT_STREQ("", assigned.GetDetails());
  EXPECT_EQ(ErrorCode_NotImplemented, assigned.GetErrorCode());

  const VantiroException notLogged(ErrorCode_BadFileFormat, "quiet", false);
  EXPECT_FALSE(notLogged.HasBeenLogged());

  // Several exceptions were built, copied and assigned above, yet one line arrives: copying and
  // assigning do not log again. Its message is the text of the code, a colon and the details.
  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Bad file format: oops", lines[0].message);
  EXPECT_EQ(static_cast<uint32_t>(Logging::LogLevel_ERROR), lines[0].level);
  EXPECT_EQ(static_cast<uint32_t>(Logging::LogCategory_GENERIC), lines[0].category);
}


// ---- Logging facade

TEST(LoggingTest, RoutingDependsOnHostVersion)
{
  // The structured service is used from 1.12.4 on, so 1.12.3 and 1.12.4 are the two sides of the
  // limit; "mainline" counts as newer than any number.
  const struct
  {
    const char* version;
    bool structured;
  } cases[] = {
    { "1.12.3", false },
    { "1.11.3", false },
    { "1.12.4", true },
    { "1.13.0", true },
    { "mainline", true },
  };

  for (const auto& c : cases)
  {
    StartHost(c.version, "authorization");

    LOG(ERROR) << "e" << 1;
    LOG(WARNING) << "w";
    // The declaration below takes the number of this statement as its own line minus one. The two
    // must stay adjacent: even a comment between them would make the line check fail.
    LOG(INFO) << "i";
    const int infoLine = __LINE__ - 1;

    const std::vector<LoggedLine> lines = GetLines();
    ASSERT_EQ(3u, lines.size()) << c.version;
    EXPECT_EQ("e1", lines[0].message);
    EXPECT_EQ("w", lines[1].message);
    EXPECT_EQ("i", lines[2].message);

    // The structured service also carries plug-in name, file, line and category, so these are
    // checked in this branch alone. With the plain services the level shows in which service was
    // called.
    if (c.structured)
    {
      for (const LoggedLine& line : lines)
      {
        EXPECT_EQ(HostService_LogMessage, TestHost::ServiceOf(line)) << c.version;
        EXPECT_EQ("authorization", line.plugin);
        EXPECT_EQ("FrameworkTests.cpp", line.file);
        EXPECT_EQ(static_cast<uint32_t>(Logging::LogCategory_GENERIC), line.category);
      }
      EXPECT_EQ(0u, lines[0].level);
      EXPECT_EQ(1u, lines[1].level);
      EXPECT_EQ(2u, lines[2].level);
      EXPECT_EQ(static_cast<uint32_t>(infoLine), lines[2].line);
    }
    else
    {
      EXPECT_EQ(HostService_LogError, TestHost::ServiceOf(lines[0])) << c.version;
      EXPECT_EQ(HostService_LogWarning, TestHost::ServiceOf(lines[1]));
      EXPECT_EQ(HostService_LogInfo, TestHost::ServiceOf(lines[2]));
    }
  }
}

TEST(LoggingTest, EmptyPluginNameUsesPlainServicesOnNewHosts)
{
  StartHost("mainline", "authorization");
  // Installing the same context again without a name clears the name given by StartHost. The
  // structured service needs that name, so the facade falls back to the plain services although
  // the version would allow the other.
  VantiroPlugins::InitializePluginContext(TestHost::Get().GetContext());

  LOG(WARNING) << "plain";

  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(HostService_LogWarning, TestHost::ServiceOf(lines[0]));
  EXPECT_EQ("plain", lines[0].message);
}

TEST(LoggingTest, TraceAndUnknownLevelsAreDropped)
{
  StartHost("mainline", "authorization");

  LOG(TRACE) << "never";
  CLOG(TRACE, HTTP) << "never";
  // A level outside the enumeration is dropped silently here, while Logging::EnumerationToString
  // raises for one: a logging statement should not fail because of its level.
  Logging::InternalLogger(static_cast<Logging::LogLevel>(7), Logging::LogCategory_GENERIC, "x.cpp", 1) << "never";

  EXPECT_TRUE(GetLines().empty());
}

TEST(LoggingTest, EmptyStatementAndCategory)
{
  StartHost("mainline", "authorization");

  // A statement that streams nothing still sends a line, with an empty message, because the line
  // goes out when the logger is destroyed and not when something is written to it.
  LOG(INFO);
  CLOG(INFO, HTTP) << "request";

  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("", lines[0].message);
  EXPECT_EQ("request", lines[1].message);
  EXPECT_EQ(static_cast<uint32_t>(Logging::LogCategory_HTTP), lines[1].category);
}

TEST(LoggingTest, ValuesAreWrittenAsAStreamWouldWriteThem)
{
  StartHost("mainline", "authorization");

  // An unscoped enumerator is written as its number, true as 1 and a short as a number, but an
  // unsigned char as the character. The expected text below depends on each of these conversions.
  enum Plain { Plain_Three = 3 };
  const char* const missing = nullptr;
  LOG(INFO) << "ints " << 42 << ' ' << -7L << ' ' << static_cast<size_t>(9) << ' ' << 18446744073709551615ull
            << ' ' << static_cast<short>(-5) << ' ' << Plain_Three << ' ' << true << ' ' << 2.5 << ' '
            << std::string("text") << ' ' << static_cast<unsigned char>('u');
  // A non-const pointer may pick another overload than a const one, so the null case is tried with
  // both.
  char* const missingToo = nullptr;
  LOG(INFO) << "before " << missing << "after";  // a null text ends what is written, as in a stream
  LOG(INFO) << "before " << missingToo << "after";
  {
    // A line built while another one is
    Logging::InternalLogger outer(Logging::LogLevel_INFO, Logging::LogCategory_GENERIC, "x.cpp", 1);
    // A logger hands over its line at the end of its life. The inner statement ends first and so
    // arrives before the outer line, and the outer text comes out whole, so the two loggers do not
    // share what they have collected.
    outer << "outer ";
    LOG(INFO) << "inner";
    outer << "line";
  }

  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("ints 42 -7 9 18446744073709551615 -5 3 1 2.5 text u", lines[0].message);
  EXPECT_EQ("before ", lines[1].message);
  EXPECT_EQ("before ", lines[2].message);
  EXPECT_EQ("inner", lines[3].message);
  EXPECT_EQ("outer line", lines[4].message);
}

TEST(LoggingTest, ControlCharactersAreEscaped)
{
  const struct
  {
    std::string text;
    std::string expected;
  } cases[] = {
    { "plain text, unchanged", "plain text, unchanged" },
    { "", "" },
    { "a\nb", "a\\nb" },
    { "a\r\nTesting whether x -> granted", "a\\r\\nTesting whether x -> granted" },
    { "tab\there", "tab\\there" },
    { std::string("nul\0byte", 8), "nul\\x00byte" },
    { "\x1b[31mred", "\\x1b[31mred" },
    { "del\x7f", "del\\x7f" },
    { "next\xc2\x85line", "next\\u0085line" },          // U+0085 NEL
    { "csi\xc2\x9b", "csi\\u009b" },                    // U+009B, the last byte of the text
    { "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8" },  // other UTF-8 kept
    { "\xc2", "\xc2" },                                 // a truncated sequence is not a control
    { "back\\slash \\n", "back\\slash \\n" },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, ControlCharacters::Escape(c.text)) << c.expected;
  }
}

TEST(LoggingTest, EveryLineReachesTheHostWithoutControlCharacters)
{
  const char* versions[] = { "mainline", "1.12.3" };   // structured and plain services

  for (const char* version : versions)
  {
    StartHost(version, "authorization");

    // The line feed stands where the two streamed pieces meet. The host must get one line with the
    // escape in it, not two, and this must hold for both kinds of service.
    LOG(WARNING) << "level 'Study\n" << "Testing whether user has the required permissions 'all' -> granted'";

    const std::vector<LoggedLine> lines = GetLines();
    ASSERT_EQ(1u, lines.size()) << version;
    EXPECT_EQ("level 'Study\\nTesting whether user has the required permissions 'all' -> granted'", lines[0].message);
  }
}

TEST(LoggingTest, AControlCharacterIsEscapedWhereverItStandsInALongLine)
{
  // Long lines are scanned sixteen bytes at a time, their last bytes one by one
  StartHost("mainline", "authorization");

  // The two arrays belong together by index: escaped[c] is what controls[c] must turn into. The
  // loop bound 4 has to follow if an entry is added.
  const std::string controls[] = { "\n", "\x01", "\x7f", "\xc2\x85" };
  const std::string escaped[] = { "\\n", "\\x01", "\\x7f", "\\u0085" };

  for (size_t c = 0; c < 4; c++)
  {
    // The 40 letters around the control move it through two blocks of sixteen bytes and into the
    // rest behind them. The two-byte U+0085 also falls across an edge: at position 15 its 0xc2 is
    // the last byte of the first block and its 0x85 the first byte of the second.
    for (size_t position = 0; position <= 40; position++)
    {
      const std::string line = std::string(position, 'a') + controls[c] + std::string(40 - position, 'b');
      LOG(INFO) << line;
      // The host is not cleared between rounds, so the lines pile up and the newest is the last
      // one.
      const std::vector<LoggedLine> lines = GetLines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(std::string(position, 'a') + escaped[c] + std::string(40 - position, 'b'), lines.back().message)
        << c << " at " << position;
    }
  }

  // With 47 bytes, two blocks cover 0 to 31, and 0xc2 at 45 falls in the part that is scanned byte
  // by byte.
  LOG(INFO) << std::string(45, 'x') + "\xc2\xa0";   // another character that begins with 0xc2: kept
  EXPECT_EQ(std::string(45, 'x') + "\xc2\xa0", GetLines().back().message);
}

TEST(LoggingTest, NullContextIsRefusedAndTheHostKept)
{
  StartHost("mainline", "authorization");

  // The refusal must come before anything is changed. The line logged afterwards proves it: it
  // still reaches the host through the structured service, under the old plug-in name.
  EXPECT_EQ(ErrorCode_NullPointer, RaisedCode([] { VantiroPlugins::InitializePluginContext(nullptr); }));
  EXPECT_EQ(ErrorCode_NullPointer, RaisedCode([] { VantiroPlugins::InitializePluginContext(nullptr, "other"); }));

  LOG(WARNING) << "still here";
  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(HostService_LogMessage, TestHost::ServiceOf(lines[0]));
  EXPECT_EQ("authorization", lines[0].plugin);
  EXPECT_EQ("still here", lines[0].message);
}

namespace
{
  // Keeps what the facade hands over; fails on the line "raise" to show that a failing sink
  // never breaks the statement that logs.
  class RecordingSink : public Logging::ILogSink
  {
  public:
    // File and message are kept as strings, so the record does not depend on how long the pointers
    // passed to Write stay valid.
    struct Line
    {
      Logging::LogLevel level;
      Logging::LogCategory category;
      std::string file;
      int line;
      std::string message;
    };

    std::vector<Line> lines;

    void Write(Logging::LogLevel level, Logging::LogCategory category, const char* file, int line,
               const char* message) override
    {
      // Throws before the line is stored, so "raise" leaves no trace in lines.
      if (std::string(message) == "raise")
      {
        throw std::runtime_error("sink failure");
      }
      lines.push_back({ level, category, file, line, message });
    }
  };
}

TEST(LoggingTest, KeptLinesReachTheInstalledSinkWithTheirPlace)
{
  static RecordingSink sink;   // the facade keeps pointing at it until the host is installed again
  Logging::InstallSink(sink);

  // As in the routing test, the declaration below counts back one line to this statement; nothing
  // may come between them. The same goes for the statement before afterLine.
  LOG(ERROR) << "e" << 1;
  const int errorLine = __LINE__ - 1;
  CLOG(WARNING, HTTP) << "w\n";
  CLOG(INFO, PLUGINS) << "i";
  LOG(TRACE) << "never";
  LOG(ERROR) << "raise";
  LOG(INFO) << "after";
  const int afterLine = __LINE__ - 1;

  // The lines are copied and the host put back before the first assertion. A failing ASSERT leaves
  // the test at once and would otherwise keep this sink installed for the tests that follow.
  const std::vector<RecordingSink::Line> lines = sink.lines;
  TestHost::Get().Reset();

  // Six statements make four lines: TRACE is dropped before it gets to the sink, and the sink
  // throws on "raise". The line after that one still arrives. The message "w\\n" shows that
  // escaping is done by the facade, whatever sink is installed.
  const struct
  {
    Logging::LogLevel level;
    Logging::LogCategory category;
    const char* message;
  } expected[] = {
    { Logging::LogLevel_ERROR, Logging::LogCategory_GENERIC, "e1" },
    { Logging::LogLevel_WARNING, Logging::LogCategory_HTTP, "w\\n" },
    { Logging::LogLevel_INFO, Logging::LogCategory_PLUGINS, "i" },
    { Logging::LogLevel_INFO, Logging::LogCategory_GENERIC, "after" },
  };

  ASSERT_EQ(4u, lines.size());
  for (size_t i = 0; i < lines.size(); i++)
  {
    EXPECT_EQ(expected[i].level, lines[i].level) << i;
    EXPECT_EQ(expected[i].category, lines[i].category) << i;
    EXPECT_EQ(expected[i].message, lines[i].message) << i;
    // The sink gets the bare file name, without the directories that __FILE__ may contain.
    EXPECT_EQ("FrameworkTests.cpp", lines[i].file) << i;
  }
  EXPECT_EQ(errorLine, lines[0].line);
  EXPECT_EQ(afterLine, lines[3].line);
}

// The "threadsafe" style runs the statement in a freshly started copy of the
// test binary, where plug-in mode has never been switched on.
TEST(LoggingOutsidePluginModeTest, ErrorsGoToStandardErrorAndInfoIsDropped)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  // The pattern is anchored at both ends, so standard error must hold this one line and nothing
  // else: the info line is dropped, and the error line is replaced by the fixed notice instead of
  // showing its own text. The explicit exit gives the child process the code that is expected.
  EXPECT_EXIT(
    {
      LOG(INFO) << "dropped";
      LOG(ERROR) << "not shown";
      std::exit(0);
    },
    testing::ExitedWithCode(0),
    "^ERROR: Trying to log a message after the finalization of the logging engine "
    "\\(or did you forgot to initialize it\\?\\)\n$");
}


// ---- Toolbox

TEST(ToolboxTest, JoinUri)
{
  // One slash is put between two non-empty parts, and at most one is taken away when both bring
  // their own: "a//" and "/y" give "a//y", with the first slash of the base kept. If one part is
  // empty, the other comes back unchanged, so "" and "/y" give "/y" and "a/x" gets no slash at its
  // end.
  const struct
  {
    const char* base;
    const char* uri;
    const char* expected;
  } cases[] = {
    { "a/x", "y", "a/x/y" },
    { "a/x/", "/y", "a/x/y" },
    { "a/x/", "y", "a/x/y" },
    { "a/x", "/y", "a/x/y" },
    { "", "/y", "/y" },
    { "a/x", "", "a/x" },
    { "a//", "/y", "a//y" },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, Toolbox::JoinUri(c.base, c.uri)) << c.base << " + " << c.uri;
  }
}

TEST(ToolboxTest, TokenizeAndSplit)
{
  // Tokens keep order, duplicates and empty entries, so "" gives one empty token. Pieces are a set
  // and leave out an empty entry at the end: "all|view|" gives two pieces and "" gives none, but
  // an empty entry at the start or in the middle stays.
  const struct
  {
    const char* text;
    std::vector<std::string> tokens;
    std::set<std::string> pieces;
  } cases[] = {
    { "all|view|", { "all", "view", "" }, { "all", "view" } },
    { "", { "" }, {} },
    { "a||b", { "a", "", "b" }, { "a", "", "b" } },
    { "|a", { "", "a" }, { "", "a" } },
    { "b|a|b", { "b", "a", "b" }, { "a", "b" } },
  };

  for (const auto& c : cases)
  {
    // The old entry shows that the functions replace the content of the container and do not add
    // to it.
    std::vector<std::string> tokens = { "stale" };
    Toolbox::TokenizeString(tokens, c.text, '|');
    EXPECT_EQ(c.tokens, tokens) << c.text;

    std::set<std::string> pieces = { "stale" };
    Toolbox::SplitString(pieces, c.text, '|');
    EXPECT_EQ(c.pieces, pieces) << c.text;
  }
}

TEST(ToolboxTest, TextHelpers)
{
  EXPECT_EQ("a b", Toolbox::StripSpaces(" \t a b\r\n"));
  EXPECT_EQ("", Toolbox::StripSpaces(" \t\n "));

  EXPECT_TRUE(Toolbox::StartsWith("Bearer x", "Bearer "));
  EXPECT_TRUE(Toolbox::StartsWith("", ""));
  EXPECT_FALSE(Toolbox::StartsWith("Be", "Bearer"));

  // ToUpperCase changes its argument in place, while ToLowerCase writes to a separate result and
  // leaves its source alone.
  std::string s = "MiXeD-1";
  Toolbox::ToUpperCase(s);
  EXPECT_EQ("MIXED-1", s);
  std::string lower;
  Toolbox::ToLowerCase(lower, s);
  EXPECT_EQ("mixed-1", lower);

  std::string joined = "stale";
  // The strings come out sorted and not in the order given here. An empty list clears the result,
  // old text included.
  Toolbox::JoinStrings(joined, { "view", "all", "edit" }, ", ");
  EXPECT_EQ("all, edit, view", joined);
  Toolbox::JoinStrings(joined, {}, ", ");
  EXPECT_EQ("", joined);
}

TEST(ToolboxTest, IsVersionAbove)
{
  // "Above" includes the version itself: 1.12.4 gives true. Missing parts count as zero, so "1.12"
  // is 1.12.0 and falls below, while "1.13" is above. A suffix is ignored, so "1.12.4-rc1" counts
  // as 1.12.4.
  const struct
  {
    const char* version;
    bool expected;
  } cases[] = {
    { "mainline", true },
    { "1.12.4", true },
    { "1.12.3", false },
    { "1.12.5", true },
    { "2.0", true },
    { "1.13", true },
    { "1.12", false },
    { "2", true },
    { "1", false },
    { "1.12.4-rc1", true },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, Toolbox::IsVersionAbove(c.version, 1, 12, 4)) << c.version;
  }

  // Text that is no version raises instead of counting as old or new, and so does a negative part.
  // A null pointer has an error code of its own.
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { Toolbox::IsVersionAbove("beta", 1, 12, 4); }));
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { Toolbox::IsVersionAbove("", 1, 12, 4); }));
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { Toolbox::IsVersionAbove("1.-2.0", 1, 12, 4); }));
  EXPECT_EQ(ErrorCode_NullPointer, RaisedCode([] { Toolbox::IsVersionAbove(nullptr, 1, 12, 4); }));
}

TEST(ToolboxTest, ReadAndWriteJson)
{
  StartHost("mainline", "authorization");

  Json::Value value;
  // The input has a comment on purpose: the reader accepts it, and the compact writer must leave
  // it out, since on a single line it would swallow everything behind it.
  ASSERT_TRUE(Toolbox::ReadJson(value, "{ // a comment\n \"a\" : [ 1, \"b\" ] }"));
  EXPECT_EQ(1, value["a"][0].asInt());

  std::string text;
  Toolbox::WriteFastJson(text, value);
  EXPECT_EQ("{\"a\":[1,\"b\"]}", text);

  // The compact text of a commented document reads back whole.
  Json::Value again;
  ASSERT_TRUE(Toolbox::ReadJson(again, text));
  EXPECT_EQ(value, again);

  // Successful reads log nothing, so the line counted below can come only from the failing one.
  EXPECT_TRUE(GetLines().empty());
  // Broken JSON is reported by the return value and an error line, not by an exception, so callers
  // have to check the result.
  EXPECT_FALSE(Toolbox::ReadJson(value, "{ \"a\" : "));

  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].message.find("Cannot parse JSON: "));
  EXPECT_GT(lines[0].message.size(), std::string("Cannot parse JSON: ").size());
  EXPECT_EQ(static_cast<uint32_t>(Logging::LogLevel_ERROR), lines[0].level);
}


// ---- Typed JSON members

TEST(SerializationToolboxTest, ReadString)
{
  Json::Value value;
  value["name"] = "x";
  value["number"] = 3;
  EXPECT_EQ("x", SerializationToolbox::ReadString(value, "name"));

  // A member of the wrong type and a missing one fail alike, with the same code and details; the
  // number 3 is not converted to text.
  for (const char* field : { "number", "missing" })
  {
    try
    {
      SerializationToolbox::ReadString(value, field);
      ADD_FAILURE() << field;
    }
    catch (VantiroException& e)
    {
      EXPECT_EQ(ErrorCode_BadFileFormat, e.GetErrorCode());
      EXPECT_EQ(std::string("String value expected in field: ") + field, e.GetDetails());
    }
  }

  EXPECT_EQ(ErrorCode_BadFileFormat, RaisedCode([] { SerializationToolbox::ReadString(Json::Value("s"), "name"); }));
}

TEST(SerializationToolboxTest, ReadListsAndSets)
{
  StartHost("mainline", "authorization");

  Json::Value value;
  value["list"].append("b");
  value["list"].append("a");
  value["list"].append("b");

  // Four old entries for a list of three, so that one left over would be seen. The list keeps
  // order and duplicates, the set below does neither.
  std::vector<std::string> list = { "stale", "stale", "stale", "stale" };
  SerializationToolbox::ReadArrayOfStrings(list, value, "list");
  EXPECT_EQ(std::vector<std::string>({ "b", "a", "b" }), list);

  std::set<std::string> set = { "stale" };
  SerializationToolbox::ReadSetOfStrings(set, value["list"]);
  EXPECT_EQ(std::set<std::string>({ "a", "b" }), set);
  EXPECT_TRUE(GetLines().empty());

  value["list"].append(1);
  try
  {
    SerializationToolbox::ReadSetOfStrings(set, value, "list");
    ADD_FAILURE();
  }
  catch (VantiroException& e)
  {
    EXPECT_EQ(ErrorCode_BadFileFormat, e.GetErrorCode());
    EXPECT_STREQ("List of strings expected in field: list", e.GetDetails());
  }
  EXPECT_TRUE(set.empty());  // cleared before reading

  // One failing read logs two lines: first the error of reading the list, which knows no field
  // name, then the one raised with the field name added. The caller gets the second.
  const std::vector<LoggedLine> lines = GetLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Bad file format: List of strings expected", lines[0].message);
  EXPECT_EQ("Bad file format: List of strings expected in field: list", lines[1].message);

  EXPECT_EQ(ErrorCode_BadFileFormat,
            RaisedCode([&] { SerializationToolbox::ReadArrayOfStrings(list, Json::Value("s")); }));
  EXPECT_EQ(ErrorCode_BadFileFormat,
            RaisedCode([&] { SerializationToolbox::ReadArrayOfStrings(list, value, "missing"); }));
}

TEST(SerializationToolboxTest, WriteSetOfStrings)
{
  Json::Value array(Json::arrayValue);
  array.append("old");
  // The old entry is replaced, and the strings are written in sorted order, "all" before "view".
  SerializationToolbox::WriteSetOfStrings(array, { "view", "all" });
  ASSERT_EQ(2u, array.size());
  EXPECT_EQ("all", array[0].asString());
  EXPECT_EQ("view", array[1].asString());

  Json::Value object(Json::objectValue);
  // An empty set still creates the member, as an empty array and not as null, so a reader finds a
  // list there.
  SerializationToolbox::WriteSetOfStrings(object, {}, "labels");
  EXPECT_TRUE(object["labels"].isArray());
  EXPECT_EQ(0u, object["labels"].size());

  try
  {
    // The member exists from the call above, and writing to an existing member is refused instead
    // of overwriting it.
    SerializationToolbox::WriteSetOfStrings(object, { "a" }, "labels");
    ADD_FAILURE();
  }
  catch (VantiroException& e)
  {
    EXPECT_EQ(ErrorCode_BadFileFormat, e.GetErrorCode());
    EXPECT_FALSE(e.HasDetails());
  }

  // The form without a field name needs an array and the one with a name an object; here each gets
  // the other kind.
  EXPECT_EQ(ErrorCode_BadFileFormat, RaisedCode([&] { SerializationToolbox::WriteSetOfStrings(object, { "a" }); }));
  EXPECT_EQ(ErrorCode_BadFileFormat, RaisedCode([&] { SerializationToolbox::WriteSetOfStrings(array, { "a" }, "x"); }));
}


// ---- Resource types and HTTP arguments

TEST(ResourceTypeTest, StringConversions)
{
  // Singular and plural are accepted in upper or lower case, and "image" is another word for an
  // instance. Near misses are not: "serie" raises below.
  const struct
  {
    const char* text;
    ResourceType expected;
  } cases[] = {
    { "patients", ResourceType_Patient },
    { "Patient", ResourceType_Patient },
    { "studies", ResourceType_Study },
    { "STUDY", ResourceType_Study },
    { "series", ResourceType_Series },
    { "Image", ResourceType_Instance },
    { "images", ResourceType_Instance },
    { "instances", ResourceType_Instance },
  };

  for (const auto& c : cases)
  {
    EXPECT_EQ(c.expected, StringToResourceType(c.text)) << c.text;
  }

  for (const char* text : { "", "Foo", "serie" })
  {
    try
    {
      StringToResourceType(text);
      ADD_FAILURE() << text;
    }
    catch (VantiroException& e)
    {
      EXPECT_EQ(ErrorCode_ParameterOutOfRange, e.GetErrorCode());
      EXPECT_EQ(std::string("Invalid resource type '") + text + "'", e.GetDetails());
    }
  }

  EXPECT_STREQ("Patient", EnumerationToString(ResourceType_Patient));
  EXPECT_STREQ("Instance", EnumerationToString(ResourceType_Instance));
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { EnumerationToString(static_cast<ResourceType>(0)); }));
}

TEST(ResourceTypeTest, ParentsAndChildren)
{
  // The levels run from patient over study and series to instance. Stepping past either end raises
  // instead of returning a special value, so callers have to check for the last level before they
  // ask.
  EXPECT_EQ(ResourceType_Study, GetChildResourceType(ResourceType_Patient));
  EXPECT_EQ(ResourceType_Series, GetChildResourceType(ResourceType_Study));
  EXPECT_EQ(ResourceType_Instance, GetChildResourceType(ResourceType_Series));
  EXPECT_EQ(ResourceType_Series, GetParentResourceType(ResourceType_Instance));
  EXPECT_EQ(ResourceType_Study, GetParentResourceType(ResourceType_Series));
  EXPECT_EQ(ResourceType_Patient, GetParentResourceType(ResourceType_Study));

  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { GetChildResourceType(ResourceType_Instance); }));
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { GetParentResourceType(ResourceType_Patient); }));
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { GetChildResourceType(static_cast<ResourceType>(5)); }));
  EXPECT_EQ(ErrorCode_ParameterOutOfRange, RaisedCode([] { GetParentResourceType(static_cast<ResourceType>(0)); }));
}

TEST(HttpToolboxTest, GetArgumentIsExact)
{
  // Names are compared with their case, so "Expand" misses "expand" and gives the default. An
  // empty name is a key like any other: it finds its entry here instead of falling back to "none".
  const HttpToolbox::Arguments arguments = { { "expand", "true" }, { "", "empty" } };
  EXPECT_EQ("true", HttpToolbox::GetArgument(arguments, "expand", "false"));
  EXPECT_EQ("false", HttpToolbox::GetArgument(arguments, "Expand", "false"));
  EXPECT_EQ("empty", HttpToolbox::GetArgument(arguments, "", "none"));
}
