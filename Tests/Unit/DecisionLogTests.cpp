// The writer of the decision log: one JSON line per record, losses counted
// and reported, nothing lost when the file is moved away.

#include "Plugin/Boundary/AuditTrail.h"
#include "Plugin/Decision/Decision.h"
#include "Plugin/Request/HttpRequestView.h"
#include "Plugin/Request/Token.h"
#include "Plugin/Audit/DecisionLog.h"
#include "Plugin/Audit/Metrics.h"
#include "Framework/VantiroException.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using VantiroPlugins::DecisionLog;
using VantiroPlugins::DecisionRecord;
using VantiroTests::TemporaryDirectory;

namespace
{
  // Both lists are empty: a count of zero with null arrays. The tests below that record filter
  // decisions share this one view.
  const VantiroPlugins::HttpRequestView NO_ARGUMENTS(0, nullptr, nullptr, 0, nullptr, nullptr);
  const std::set<VantiroPlugins::Token> NO_TOKENS;

  /** A decision of the filter about uri, as the Authorizer starts one. */
  VantiroPlugins::Decision MakeDecision(VantiroPluginHttpMethod method, const std::string& uri, const char* client)
  {
    VantiroPlugins::Decision decision;
    decision.method = method;
    decision.uri = uri;
    // A null client becomes an empty string, because a std::string cannot be built from a null
    // pointer. The flag granted is left as the constructor set it, and a decision that is recorded
    // like that comes out as "refused".
    decision.client = (client == nullptr ? "" : client);
    return decision;
  }

  // Number 0 leaves the numbering to the log, which then counts its records from 1. Any other
  // number given here shows up unchanged as "request" in the line.
  std::unique_ptr<DecisionRecord> MakeRecord(uint64_t number)
  {
    std::unique_ptr<DecisionRecord> record(new DecisionRecord);
    record->time = std::chrono::system_clock::now();
    record->number = number;
    record->uri = "/studies/" + std::to_string(number);
    record->decision = "granted";
    return record;
  }
}


TEST(DecisionRecordTest, TimesAreUtcWithMilliseconds)
{
  // The second row checks that milliseconds are kept, the third a leap day and that 999 ms are not
  // rounded up: 00:00:00.999 must not become 00:00:01.
  const struct
  {
    int64_t milliseconds;
    const char* expected;
  } cases[] = {
    { 0, "1970-01-01T00:00:00.000Z" },
    { 1700000000123, "2023-11-14T22:13:20.123Z" },
    { 951782400999, "2000-02-29T00:00:00.999Z" },
  };

  for (const auto& c : cases)
  {
    const std::chrono::system_clock::time_point time{std::chrono::milliseconds(c.milliseconds)};
    EXPECT_EQ(c.expected, DecisionRecord::FormatTime(time)) << c.milliseconds;
  }
}


TEST(DecisionRecordTest, NamesWhoAskedWithoutEverHoldingAToken)
{
  DecisionRecord record;
  // The four answers are checked in the order of precedence, on one record whose flags are added
  // and never cleared. Each later flag overrides what the earlier ones gave.
  EXPECT_TRUE(record.GetWho().isNull());   // decided before the tokens were looked at

  record.tokensLookedAt = true;
  EXPECT_EQ("anonymous", record.GetWho().asString());

  // Tokens without a user give a fixed text, so the log tells that access came through a token but
  // shows nothing of the token.
  record.hasTokens = true;
  EXPECT_EQ("resource token", record.GetWho().asString());

  record.hasUser = true;
  record.user = "doctor";
  EXPECT_EQ("doctor", record.GetWho().asString());
}


TEST(DecisionRecordTest, TextsAreJsonStringsOfValidUtf8)
{
  const struct
  {
    std::string text;
    const char* expected;
  } cases[] = {
    { "plain /studies/1.2.3", "\"plain /studies/1.2.3\"" },
    { "quote \" backslash \\", "\"quote \\\" backslash \\\\\"" },
    { "line\nbreak\ttab\x7f", "\"line\\u000abreak\\u0009tab\\u007f\"" },
    { std::string("nul\0byte", 8), "\"nul\\u0000byte\"" },
    { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"" },
    { "bad \xff \xc3 end", "\"bad \\ufffd \\ufffd end\"" },
    { "overlong \xc0\xaf surrogate \xed\xa0\x80", "\"overlong \\ufffd\\ufffd surrogate \\ufffd\\ufffd\\ufffd\"" },
    { "eight by eight\x7f, \x1f, \"quoted\", back\\slash and caf\xc3\xa9 after them",
      "\"eight by eight\\u007f, \\u001f, \\\"quoted\\\", back\\\\slash and caf\xc3\xa9 after them\"" },
  };

  for (const auto& c : cases)
  {
    std::string json;
    // The text is appended together with its quotes. The string starts empty here, so the
    // comparison sees exactly what was added.
    DecisionRecord::AppendJsonString(json, c.text);
    EXPECT_EQ(c.expected, json);
  }
}


TEST(DecisionLogTest, WritesOneLinePerRecordEvenWhenTheUriHoldsLineBreaks)
{
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  DecisionLog log(path, 100);
  std::unique_ptr<DecisionRecord> record = MakeRecord(7);
  // If the line break were written as it is, the rest of the URI would stand on a line of its own
  // and read as a separate record. Escaped, it stays inside the one line and parses back to the
  // same text.
  record->uri = "/studies/x\n{\"forged\": true}";
  record->client = "10.0.0.1";
  record->steps.push_back("a step");
  ASSERT_TRUE(log.Submit(*record));
  // Submit just queues the record. Reading the file before the flush could find it still empty.
  log.Flush();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  ASSERT_EQ(1u, lines.size());
  const Json::Value line = VantiroTests::ParseJson(lines[0]);
  EXPECT_EQ(7u, line["request"].asUInt64());
  EXPECT_EQ("/studies/x\n{\"forged\": true}", line["uri"].asString());
  EXPECT_EQ("10.0.0.1", line["client"].asString());
  // The record did not set a kind, so this is the default one.
  EXPECT_EQ("filter", line["kind"].asString());
  EXPECT_EQ("granted", line["decision"].asString());
  EXPECT_EQ("a step", line["steps"][0].asString());
  EXPECT_EQ(1u, log.GetWrittenCount());
}


TEST(DecisionLogTest, RecordsThatDoNotFitAreCountedAndTheCountIsWritten)
{
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  // With the writer held back nothing leaves the queue, which makes the outcome exact: records 1
  // to 3 fit, 4 and 5 are refused.
  DecisionLog log(path, 3, false /* the writer waits: the queue fills up */);
  for (uint64_t i = 1; i <= 5; i++)
  {
    // The temporary record is gone at the end of this statement, so Submit must have taken what it
    // needs by the time it returns.
    EXPECT_EQ(i <= 3, log.Submit(*MakeRecord(i))) << i;
  }
  EXPECT_EQ(2u, log.GetDroppedCount());

  log.StartWriter();
  log.Flush();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  // Three records and, after them, one notice about the two that were lost.
  ASSERT_EQ(4u, lines.size());
  for (size_t i = 0; i < 3; i++)
  {
    EXPECT_EQ(i + 1, VantiroTests::ParseJson(lines[i])["request"].asUInt64());
  }

  const Json::Value notice = VantiroTests::ParseJson(lines[3]);
  EXPECT_EQ(2u, notice["dropped-lines"].asUInt64());
  EXPECT_EQ(2u, notice["dropped-lines-total"].asUInt64());
}


TEST(DecisionLogTest, StopWritesWhatIsQueued)
{
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  {
    // The writer was not started, yet both records must reach the file: Stop has to write out the
    // queue in this case too.
    DecisionLog log(path, 10, false);
    log.Submit(*MakeRecord(1));
    log.Submit(*MakeRecord(2));
    log.Stop();
    EXPECT_FALSE(log.Submit(*MakeRecord(3)));  // after the stop: counted, not written
    EXPECT_EQ(1u, log.GetDroppedCount());
  }

  // The record refused after the stop adds no notice line either. It shows in the counter alone,
  // and the file keeps its two lines.
  EXPECT_EQ(2u, TemporaryDirectory::ReadLines(path).size());
}


namespace
{
  /** Files of this process may not grow beyond a size, as on a disk that is full there. */
  class FileSizeLimit
  {
  private:
    struct rlimit saved_;
    void (*savedHandler_)(int);

  public:
    FileSizeLimit()
    {
      getrlimit(RLIMIT_FSIZE, &saved_);
      // By default SIGXFSZ ends the process. When it is ignored, the write that crosses the limit
      // returns EFBIG, which the writer can handle like a full disk.
      savedHandler_ = signal(SIGXFSZ, SIG_IGN);   // a write beyond it fails instead
    }

    ~FileSizeLimit()
    {
      // The limit goes first and the handler second. The other way round, a write in between could
      // still hit the limit and kill the process.
      Lift();
      signal(SIGXFSZ, savedHandler_);
    }

    void Set(off_t bytes)
    {
      struct rlimit limit = saved_;
      // Just the soft limit is lowered. The hard one stays as saved, so Lift can raise the soft
      // limit again without special rights.
      limit.rlim_cur = static_cast<rlim_t>(bytes);
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    }

    void Lift()
    {
      setrlimit(RLIMIT_FSIZE, &saved_);
    }
  };


  off_t GetFileSize(const std::string& path)
  {
    struct stat status;
    // A file that cannot be examined gives -1, which differs from an empty file with size 0.
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
  }


  /** Every line is JSON; the numbers of the records, in order. */
  std::vector<uint64_t> ParseEveryLine(const std::string& path, const std::string& startId)
  {
    std::vector<uint64_t> numbers;
    const std::string text = TemporaryDirectory::ReadFile(path);
    // A last byte other than a line feed means that a fragment was left behind. The test for empty
    // comes first because back() on an empty string is undefined.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    for (const std::string& line : TemporaryDirectory::ReadLines(path))
    {
      const Json::Value json = VantiroTests::ParseJson(line);
      EXPECT_TRUE(json.isObject()) << line;
      EXPECT_EQ(startId, json["start-id"].asString()) << line;
      // Notices about lost lines have a start id but no request number. They are checked as JSON
      // above and left out of the result.
      if (json.isMember("request"))
      {
        numbers.push_back(json["request"].asUInt64());
      }
    }
    return numbers;
  }
}


// A disk that fills up in the middle of a line: the file goes back to its last whole line,
// the lines lost are counted as such, and the host's log says it once when writing starts to
// fail and once when it works again.
TEST(DecisionLogTest, ALineIsInTheFileWholeOrNotAtAll)
{
  // The host is shared by the tests of this process. Without the reset, warnings from an earlier
  // test could be counted below.
  VantiroTests::TestHost::Get().Reset();
  const HostStandIn::StandInHost& host = VantiroTests::TestHost::Get().GetHost();

  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");
  DecisionLog log(path, 100);
  // Declared after the log and therefore destroyed before it: the limit is already lifted when the
  // log's destructor runs, even if an assertion ends the test early.
  FileSizeLimit limit;

  // The counter runs on across calls, so the batches below hold the numbers 1 to 3, 4 to 8, 9 to
  // 12 and 13 to 14.
  uint64_t next = 1;
  auto submit = [&log, &next](int count) {
    for (int i = 0; i < count; i++, next++)
    {
      std::unique_ptr<DecisionRecord> record = MakeRecord(next);
      // The long URI makes the lines nearly equal in length, which the calculation of the limit
      // below relies on.
      record->uri = "/studies/" + std::string(100, 'a') + std::to_string(next);
      // Submit succeeds on a full disk as well, since the queue has room. The failure appears
      // later, in the writer, and is counted under its own cause.
      ASSERT_TRUE(log.Submit(*record));
    }
    log.Flush();
  };

  submit(3);
  const off_t size = GetFileSize(path);
  limit.Set(size + size / 3 + size / 6);   // room for a line and a half

  submit(5);
  EXPECT_EQ(4u, log.GetWrittenCount());
  EXPECT_EQ(4u, log.GetDroppedCount(DecisionLog::DropCause_WriteFailed));
  EXPECT_EQ((std::vector<uint64_t>{ 1, 2, 3, 4 }), ParseEveryLine(path, log.GetStartId()));

  submit(4);   // still full
  // Records 9 to 12 are lost as well, 4 + 4 = 8, while the warning below still stands in the
  // host's log just once.
  EXPECT_EQ(8u, log.GetDroppedCount(DecisionLog::DropCause_WriteFailed));
  EXPECT_EQ(1u, VantiroTests::CountLinesContaining(host, VantiroTests::LEVEL_WARNING,
                                                   "cannot write to the decision log \"" + path + "\": " +
                                                   std::strerror(EFBIG)));

  limit.Lift();
  submit(2);
  EXPECT_EQ((std::vector<uint64_t>{ 1, 2, 3, 4, 13, 14 }), ParseEveryLine(path, log.GetStartId()));
  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  // The notice comes after the records of the batch that worked again, so it is the last line.
  const Json::Value notice = VantiroTests::ParseJson(lines.back());
  EXPECT_EQ(8u, notice["dropped-lines"].asUInt64());
  EXPECT_EQ("write_failed", notice["cause"].asString());

  EXPECT_EQ(1u, VantiroTests::CountLinesContaining(host, VantiroTests::LEVEL_WARNING, "cannot write to the decision log"));
  EXPECT_EQ(1u, VantiroTests::CountLinesContaining(host, VantiroTests::LEVEL_WARNING,
                                                   "the decision log \"" + path + "\" is written again; 8 lines "
                                                   "could not be written and are lost"));
  EXPECT_EQ(0u, VantiroTests::CountLinesContaining(host, VantiroTests::LEVEL_WARNING, "queue was full"));
  // The causes are counted apart: the queue of 100 was never full here, so the total below equals
  // the failed writes.
  EXPECT_EQ(0u, log.GetDroppedCount(DecisionLog::DropCause_QueueFull));
  EXPECT_EQ(8u, log.GetDroppedCount());
}


// A process that stopped in the middle of a line (kill -9 while writing) leaves a fragment:
// the next start cuts it, and its lines are told apart from those of the first start, whose
// request numbers were the same.
TEST(DecisionLogTest, ARestartCutsAnIncompleteLastLineAndItsLinesHaveAStartIdOfTheirOwn)
{
  VantiroTests::TestHost::Get().Reset();
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  std::string firstId;
  {
    // The inner scope ends the first log before the file is changed and opened again, so just one
    // log at a time writes to it. The id is copied out because the log does not outlive the scope.
    DecisionLog log(path, 10);
    log.Submit(*MakeRecord(1));
    log.Submit(*MakeRecord(2));
    log.Stop();
    firstId = log.GetStartId();
  }
  // The fragment is 18 bytes without a line feed. The temporary stream closes at the end of the
  // statement, so the bytes are in the file when the next log opens it.
  std::ofstream(path, std::ios::app | std::ios::binary) << "{\"time\":\"2026-01-3";

  DecisionLog log(path, 10);
  EXPECT_NE(firstId, log.GetStartId());
  // The id is 32 lower-case hexadecimal digits.
  EXPECT_EQ(32u, log.GetStartId().size());
  EXPECT_EQ(std::string::npos, log.GetStartId().find_first_not_of("0123456789abcdef"));
  // Number 1 is used a second time on purpose, as a real restart would do.
  log.Submit(*MakeRecord(1));
  log.Flush();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  ASSERT_EQ(3u, lines.size());
  std::set<std::pair<std::string, uint64_t>> seen;
  for (const std::string& line : lines)
  {
    const Json::Value json = VantiroTests::ParseJson(line);
    seen.insert(std::make_pair(json["start-id"].asString(), json["request"].asUInt64()));
  }
  // The pairs are (first, 1), (first, 2) and (second, 1). By request number alone there would be
  // just two different entries.
  EXPECT_EQ(3u, seen.size());
  EXPECT_EQ(1u, seen.count(std::make_pair(log.GetStartId(), uint64_t(1))));
  EXPECT_TRUE(VantiroTests::HasLineContaining(VantiroTests::TestHost::Get().GetHost(), VantiroTests::LEVEL_WARNING,
                                              "ended in an incomplete line of 18 bytes"));
}


// The records that the writer is writing count in QueueSize: however slow the file, at most
// QueueSize lines are accepted and not yet written, which is what a crash may lose.
TEST(DecisionLogTest, QueueSizeBoundsTheLinesNotYetWrittenThoseBeingWrittenIncluded)
{
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.fifo");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  // The reading end has to be opened before the log: opening a pipe for writing waits until there
  // is a reader. O_NONBLOCK lets this open return although no writer exists yet.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);   // opened, not read: the pipe fills
  ASSERT_GE(reader, 0);

  const size_t QUEUE_SIZE = 10;
  DecisionLog log(path, QUEUE_SIZE, false);
  for (size_t i = 1; i <= QUEUE_SIZE; i++)
  {
    std::unique_ptr<DecisionRecord> record = MakeRecord(i);
    // Ten records of over 100,000 bytes come to about a megabyte. The writer therefore blocks in
    // the middle of the batch and keeps its records as long as nothing is read.
    record->uri.append(100000, 'x');   // all together much more than a pipe holds
    ASSERT_TRUE(log.Submit(*record));
  }
  // Number 11 is refused because the queue itself is full, the writer not having started.
  EXPECT_FALSE(log.Submit(*MakeRecord(QUEUE_SIZE + 1)));

  log.StartWriter();
  struct pollfd ready = { reader, POLLIN, 0 };
  // The first bytes in the pipe prove that the writer has taken the records out of the queue. The
  // timeout of 30 seconds turns a hanging writer into a failure.
  ASSERT_EQ(1, poll(&ready, 1, 30000)) << "the writer took the queue and writes it";

  // Number 12 would fit if just the waiting records counted. Accepting it would allow more than
  // QUEUE_SIZE lines to be lost in a crash.
  EXPECT_FALSE(log.Submit(*MakeRecord(QUEUE_SIZE + 2))) << "the queue is empty, but the writer holds its records";
  EXPECT_EQ(2u, log.GetDroppedCount(DecisionLog::DropCause_QueueFull));

  // Read it all: the writer ends the batch, and there is room again
  size_t lineEnds = 0;
  char buffer[65536];
  while (lineEnds < QUEUE_SIZE + 1)   // the lines and the line that tells the two dropped
  {
    struct pollfd more = { reader, POLLIN, 0 };
    // The descriptor does not block, so without this wait the read could fail just because the
    // writer has not yet refilled the pipe.
    ASSERT_EQ(1, poll(&more, 1, 30000));
    const ssize_t count = read(reader, buffer, sizeof(buffer));
    // A result of 0 would mean that the writing end was closed before all 11 lines arrived.
    ASSERT_GT(count, 0);
    lineEnds += std::count(buffer, buffer + count, '\n');
  }
  // The flush comes after the reading. Before it, the writer would still be stuck on the full pipe
  // and the flush would wait for it.
  log.Flush();
  EXPECT_TRUE(log.Submit(*MakeRecord(QUEUE_SIZE + 3)));

  // The log stops while the reader is still open, because writing to a pipe without a reader
  // raises SIGPIPE. The one small record left fits into the emptied pipe.
  log.Stop();
  close(reader);
}


TEST(DecisionLogStressTest, RotationLosesNothing)
{
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");
  const std::string moved = directory.GetFile("decisions.log.1");

  const unsigned int THREADS = 4;
  const unsigned int PER_THREAD = 2000;

  // There is room for all 8001 records even if the writer gets no turn. A missing line then cannot
  // be put down to a full queue.
  DecisionLog log(path, THREADS * PER_THREAD + 1);

  std::vector<std::thread> writers;
  for (unsigned int t = 0; t < THREADS; t++)
  {
    writers.emplace_back([&log, t] {
      for (unsigned int i = 0; i < PER_THREAD; i++)
      {
        // The ranges do not overlap: thread 0 uses 1 to 2000, thread 3 uses 6001 to 8000. They
        // start at 1 because 0 would leave the number to the log.
        log.Submit(*MakeRecord(t * PER_THREAD + i + 1));
      }
    });
  }

  // Moved away while the threads still submit
  while (log.GetWrittenCount() == 0)
  {
    std::this_thread::yield();
  }
  // A rename does not disturb an open descriptor, so lines written through it land in the moved
  // file until the log opens the path anew.
  ASSERT_EQ(0, std::rename(path.c_str(), moved.c_str()));

  for (std::thread& writer : writers)
  {
    writer.join();
  }

  // The threads may have finished before the move. This record guarantees a line for the new file.
  log.Submit(*MakeRecord(THREADS * PER_THREAD + 1));  // at least one line after the move
  log.Flush();

  const std::vector<std::string> before = TemporaryDirectory::ReadLines(moved);
  const std::vector<std::string> after = TemporaryDirectory::ReadLines(path);
  EXPECT_FALSE(before.empty());
  EXPECT_FALSE(after.empty());

  // The highest number is 8001, so 8002 entries are needed. Entry 0 stays unused.
  std::vector<bool> seen(THREADS * PER_THREAD + 2, false);
  for (const std::vector<std::string>* file : { &before, &after })
  {
    for (const std::string& line : *file)
    {
      const uint64_t number = VantiroTests::ParseJson(line)["request"].asUInt64();
      ASSERT_LT(number, seen.size());
      EXPECT_FALSE(seen[number]) << "twice: " << number;
      seen[number] = true;
    }
  }

  // Since no number occurs twice and all are in range, a total of 8001 lines means that each
  // record was written once.
  EXPECT_EQ(THREADS * PER_THREAD + 1, before.size() + after.size());
  EXPECT_EQ(0u, log.GetDroppedCount());
}


TEST(DecisionLogTest, APathThatCannotBeOpenedIsAnError)
{
  TemporaryDirectory directory;

  try
  {
    DecisionLog log(directory.GetFile("no-such-directory/decisions.log"), 10);
    // Reached just when the constructor did not throw, so an open that succeeds fails the test.
    FAIL() << "opened";
  }
  catch (const Vantiro::VantiroException& e)
  {
    EXPECT_EQ(Vantiro::ErrorCode_InexistentFile, e.GetErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.GetDetails()).find("cannot open the decision log"));
  }
}


TEST(MetricsHealthTest, FollowsTheLastExchangeWithoutAskingTheService)
{
  VantiroPlugins::Metrics metrics;
  const std::chrono::nanoseconds ms(1000000);

  // Without an exchange there is no bad news: the state is "idle" and counts as healthy.
  EXPECT_STREQ("idle", metrics.GetHealth(60).state);    // no exchange yet
  EXPECT_TRUE(metrics.GetHealth(60).healthy);

  // The steps run on the same object, one after the other, so each row shows that the newest
  // outcome replaces the one before. A client error counts as "up" because the service did answer,
  // whereas a bad answer counts as "down" although something came back.
  const struct
  {
    VantiroPlugins::Metrics::ExchangeOutcome outcome;
    const char* state;
    bool healthy;
  } steps[] = {
    { VantiroPlugins::Metrics::ExchangeOutcome_Success, "up", true },
    { VantiroPlugins::Metrics::ExchangeOutcome_TransportError, "down", false },
    { VantiroPlugins::Metrics::ExchangeOutcome_ClientError, "up", true },
    { VantiroPlugins::Metrics::ExchangeOutcome_ServerError, "down", false },
    { VantiroPlugins::Metrics::ExchangeOutcome_Success, "up", true },
    { VantiroPlugins::Metrics::ExchangeOutcome_BadAnswer, "down", false },
  };

  for (const auto& step : steps)
  {
    metrics.CountExchange(VantiroPlugins::Metrics::Exchange_UserProfile, step.outcome, ms);
    EXPECT_STREQ(step.state, metrics.GetHealth(60).state) << step.outcome;
    EXPECT_EQ(step.healthy, metrics.GetHealth(60).healthy) << step.outcome;
  }

  // The steps have just run, so the age still comes out as zero.
  EXPECT_EQ(0, metrics.GetHealth(60).lastAnswerAge);
}


// Decisions on many threads become their records while the metrics are read
// and the file is moved away: every decision is counted once and written once.
// Run under ThreadSanitizer too (scripts/test.sh).
TEST(DecisionLogStressTest, RecordsOfConcurrentDecisionsStayApart)
{
  using VantiroPlugins::AuditTrail;
  using VantiroPlugins::Metrics;

  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  const unsigned int THREADS = 8;
  const unsigned int PER_THREAD = 500;

  Metrics metrics(60);
  // Held by pointer so that the log can be destroyed, and its file completed, before the lines are
  // read at the end.
  std::unique_ptr<DecisionLog> log = std::make_unique<DecisionLog>(path, THREADS * PER_THREAD + 1);
  // The metrics keep a plain pointer to the log. It has to be taken back below before the log is
  // destroyed.
  metrics.SetDecisionLog(log.get());
  const AuditTrail audit(log.get(), &metrics, NO_TOKENS);

  std::atomic<bool> done(false);
  std::thread reader([&] {
    bool moved = false;
    while (!done)
    {
      std::string text;
      metrics.Format(text);
      if (!moved && log->GetWrittenCount() > 0)
      {
        // The flag is set once the rename has worked, so the file is moved a single time. A second
        // move would overwrite the lines already put aside.
        moved = (std::rename(path.c_str(), (path + ".1").c_str()) == 0);
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> deciders;
  for (unsigned int t = 0; t < THREADS; t++)
  {
    deciders.emplace_back([t, &audit] {
      for (unsigned int i = 0; i < PER_THREAD; i++)
      {
        const std::string user = "user-" + std::to_string(t);
        // The URI, user, resource and step all carry the number of the thread. If the data of two
        // threads were mixed in a line, its fields would disagree.
        const std::string uri = "/studies/" + user;
        VantiroPlugins::Decision decision = MakeDecision(VantiroPluginHttpMethod_Get, uri, "127.0.0.1");
        decision.SetTokens(true);
        decision.SetUser(user);
        decision.AddListedResource("study", user, "1.2." + std::to_string(t));
        decision.AddStep(VantiroPlugins::DecisionReason_Labels, "label test of " + user, " -> granted");
        // Odd values are granted, so each thread grants 250 of its 500 decisions, and all eight
        // together 2000.
        decision.granted = (i % 2 == 1);
        audit.RecordFilterDecision(decision, NO_ARGUMENTS);
      }
    });
  }

  for (std::thread& decider : deciders)
  {
    decider.join();
  }
  // The reader is stopped after the deciders have ended, so that it formats metrics during the
  // whole time in which they record.
  done = true;
  reader.join();

  std::string text;
  metrics.Format(text);
  log->Flush();
  // Read after the flush, when the count is final, and before the log goes away.
  const uint64_t written = log->GetWrittenCount();
  // Detach first, destroy second: otherwise the metrics would be left with a pointer to a log that
  // no longer exists.
  metrics.SetDecisionLog(nullptr);
  log.reset();

  EXPECT_EQ(THREADS * PER_THREAD, written);
  EXPECT_NE(std::string::npos, text.find("vantiro_authorization_decisions_total{outcome=\"granted\",reason=\"labels\"} " +
                                         std::to_string(THREADS * PER_THREAD / 2) + "\n")) << text;

  // Each line names the user of its own thread only
  size_t lines = 0;
  // At which line the move took effect is not known, so the lines of both files are checked and
  // counted together.
  for (const std::string& file : { path + ".1", path })
  {
    for (const std::string& line : TemporaryDirectory::ReadLines(file))
    {
      const Json::Value json = VantiroTests::ParseJson(line);
      const std::string user = json["user"].asString();
      EXPECT_EQ("/studies/" + user, json["uri"].asString());
      EXPECT_EQ(user, json["resources"][0]["vantiro-id"].asString());
      EXPECT_EQ("label test of " + user + " -> granted", json["steps"][0].asString());
      lines++;
    }
  }
  EXPECT_EQ(THREADS * PER_THREAD, lines);
}


// A record of many resources, and one that a record opened inside it (a
// route that asks the filter) interrupts, are written whole, the inner one
// first; the queue, emptied and filled again many times, loses nothing and
// numbers the lines in the order written.
TEST(DecisionLogTest, RecordsOfScopesOpenedInsideAnotherAreWrittenWhole)
{
  using VantiroPlugins::AuditTrail;

  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  std::unique_ptr<DecisionLog> owned = std::make_unique<DecisionLog>(path, 3);
  DecisionLog& log = *owned;
  const AuditTrail audit(&log, nullptr, NO_TOKENS);

  const size_t RESOURCES = 300;   // some 20 kB of resources
  {
    // The braces set the remaining fields to zero and null, so the route sees a request with
    // nothing but a method.
    VantiroPluginHttpRequest request = {};
    request.method = VantiroPluginHttpMethod_Post;
    // Opening a route call writes nothing yet. Its line is made when the call is finished, which
    // is why the decision recorded in between comes first in the file.
    AuditTrail::RouteRecord route = audit.OpenRouteCall("/tools/find", &request);
    VantiroPlugins::Decision call;
    for (size_t i = 0; i < RESOURCES; i++)
    {
      call.AddListedResource("study", "study-" + std::to_string(i), "1.2.840." + std::to_string(i));
    }

    {
      VantiroPlugins::Decision filter = MakeDecision(VantiroPluginHttpMethod_Get, "/studies/inner", "10.0.0.2");
      filter.AddStep(VantiroPlugins::DecisionReason_Labels, "inner step", " -> granted");
      filter.granted = true;
      audit.RecordFilterDecision(filter, NO_ARGUMENTS);
    }

    // Added after the interruption, to show that the outer decision goes on where it was and keeps
    // its first 300 resources.
    call.AddListedResource("study", "last", "1.2.840.last");
    audit.FinishRouteCall(route, call);
  }

  const size_t SMALL = 200;
  for (size_t i = 0; i < SMALL; i++)
  {
    // Number 0 makes the log assign the numbers, which the end of the test compares with the order
    // of the lines.
    std::unique_ptr<DecisionRecord> record = MakeRecord(0);
    // The length varies from 100 to 149 characters, so a reused buffer holding leftovers of a
    // longer line would show.
    record->uri = "/studies/" + std::string(100 + i % 50, 'x');
    record->steps.push_back("step " + std::to_string(i));
    ASSERT_TRUE(log.Submit(*record)) << i;
    // Without the flush the queue of three could be full at the fourth record, depending on how
    // fast the writer is.
    log.Flush();   // the queue holds 3 records at most
  }

  EXPECT_EQ(0u, log.GetDroppedCount());
  // Destroying the log finishes the file before it is read. The reference above must not be used
  // from here on.
  owned.reset();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  ASSERT_EQ(2 + SMALL, lines.size());

  const Json::Value inner = VantiroTests::ParseJson(lines[0]);
  EXPECT_EQ("/studies/inner", inner["uri"].asString());
  EXPECT_EQ("10.0.0.2", inner["client"].asString());
  EXPECT_EQ("inner step -> granted", inner["steps"][0].asString());
  EXPECT_EQ("granted", inner["decision"].asString());

  const Json::Value outer = VantiroTests::ParseJson(lines[1]);
  EXPECT_EQ("route", outer["kind"].asString());
  EXPECT_EQ("POST", outer["method"].asString());
  EXPECT_EQ("answered", outer["decision"].asString());
  // The 300 resources from the loop and the one added after the inner decision.
  ASSERT_EQ(RESOURCES + 1, outer["resources"].size());
  for (size_t i = 0; i < RESOURCES; i++)
  {
    EXPECT_EQ("1.2.840." + std::to_string(i), outer["resources"][static_cast<Json::ArrayIndex>(i)]["dicom-uid"].asString());
  }
  EXPECT_EQ("last", outer["resources"][static_cast<Json::ArrayIndex>(RESOURCES)]["vantiro-id"].asString());

  for (size_t i = 0; i < SMALL; i++)
  {
    const Json::Value line = VantiroTests::ParseJson(lines[2 + i]);
    EXPECT_EQ("/studies/" + std::string(100 + i % 50, 'x'), line["uri"].asString()) << i;
    EXPECT_EQ("step " + std::to_string(i), line["steps"][0].asString());
    // The inner decision and the route took the numbers 1 and 2, so the first small record has 3
    // and the last 3 + 199 = 202.
    EXPECT_EQ(3 + i, line["request"].asUInt64());   // numbered in the order written
  }
}


// A decision that finds the queue full writes nothing: its line is counted
// dropped at once, and what that decision found leaves no trace in the next
// line.
TEST(DecisionLogTest, ADecisionThatFindsTheQueueFullIsCountedAndWritesNothing)
{
  using VantiroPlugins::AuditTrail;

  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  std::unique_ptr<DecisionLog> owned = std::make_unique<DecisionLog>(path, 2, false /* the writer waits */);
  DecisionLog& log = *owned;
  const AuditTrail audit(&log, nullptr, NO_TOKENS);

  // Decisions 0 and 1 fill the queue of two; 2 and 3 find it full.
  for (int i = 0; i < 4; i++)
  {
    const std::string uri = "/studies/" + std::to_string(i);
    VantiroPlugins::Decision decision = MakeDecision(VantiroPluginHttpMethod_Get, uri, nullptr);
    decision.SetTokens(true);
    decision.SetUser("user-" + std::to_string(i));
    decision.AddStep(VantiroPlugins::DecisionReason_Labels, "step of " + uri);
    decision.granted = true;
    audit.RecordFilterDecision(decision, NO_ARGUMENTS);
  }
  EXPECT_EQ(2u, log.GetDroppedCount());

  log.StartWriter();
  log.Flush();
  // This decision has no tokens, user or steps of its own. Anything left over from the dropped
  // ones would be visible in its line.
  audit.RecordFilterDecision(MakeDecision(VantiroPluginHttpMethod_Get, "/studies/after", nullptr), NO_ARGUMENTS);
  owned.reset();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  // Two records, the notice of the two dropped ones, and the decision made afterwards.
  ASSERT_EQ(4u, lines.size());
  for (int i = 0; i < 2; i++)
  {
    const Json::Value line = VantiroTests::ParseJson(lines[i]);
    EXPECT_EQ("/studies/" + std::to_string(i), line["uri"].asString());
    EXPECT_EQ("user-" + std::to_string(i), line["user"].asString());
    EXPECT_EQ(1u, line["steps"].size());
  }
  EXPECT_EQ(2u, VantiroTests::ParseJson(lines[2])["dropped-lines"].asUInt64());

  const Json::Value after = VantiroTests::ParseJson(lines[3]);
  EXPECT_EQ("/studies/after", after["uri"].asString());
  // Nobody looked at the tokens for this decision, so the user is null and not "anonymous".
  EXPECT_TRUE(after["user"].isNull());
  EXPECT_EQ(0u, after["steps"].size());
  // The decision was not granted by anyone, and that is written as a refusal.
  EXPECT_EQ("refused", after["decision"].asString());
}


// A decision makes the line of a record that holds its texts, byte for byte, also for a
// record of many resources and for the resources that a later part of the decision replaces.
TEST(DecisionLogTest, ADecisionWritesTheLineOfTheRecordThatHoldsItsTexts)
{
  using VantiroPlugins::AccessedResource;
  using VantiroPlugins::AuditTrail;

  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");
  std::unique_ptr<DecisionLog> log = std::make_unique<DecisionLog>(path, 3);
  const AuditTrail audit(log.get(), nullptr, NO_TOKENS);

  const std::string pattern = "^/(studies|series)/([a-f0-9-]+)(|/.*)$";
  const std::string permissions = "all|view";
  const std::string uri = "/studies/bbbb0001";

  std::vector<std::unique_ptr<DecisionRecord>> expected;
  // Each round is one decision, with a single study first and with 300 afterwards, so that short
  // and long lists of resources take the same test.
  for (size_t many : { 1, 300 })
  {
    AccessedResource::List first;
    // This list is replaced by the second SetResources below. Its id must not appear in the line,
    // although a step was added while it was in force.
    first.push_back(AccessedResource(VantiroPlugins::AccessLevel_Series, "cccc0009", "1.2.9", {}));

    AccessedResource::List resources;
    // The quote in the identifier has to be escaped in the line.
    resources.push_back(AccessedResource(VantiroPlugins::AccessLevel_Patient, "aaaa0001", "P\"1", {}));
    for (size_t i = 0; i < many; i++)
    {
      // Studies with an odd index have no DICOM identifier, so the long list alternates between
      // filled and empty texts.
      resources.push_back(AccessedResource(VantiroPlugins::AccessLevel_Study, "bbbb" + std::to_string(i),
                                           i % 2 == 0 ? "1.2.840." + std::to_string(i) : "", {}));
    }
    resources.push_back(AccessedResource(VantiroPlugins::AccessLevel_Instance, "", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16", {}));
    resources.push_back(AccessedResource(VantiroPlugins::AccessLevel_System, uri, "", {}));

    const std::string step = "Testing whether user has the required permissions '" + permissions + "'";
    {
      VantiroPlugins::Decision decision = MakeDecision(VantiroPluginHttpMethod_Delete, uri, "10.0.0.1");
      decision.SetTokens(true);
      decision.SetRule(pattern, permissions);
      decision.SetUser("doctor");
      decision.SetResources(first);
      decision.AddStep(VantiroPlugins::DecisionReason_UserPermission, step, " -> granted");
      decision.SetResources(resources);
      // The three steps cover a text with an outcome, an outcome alone and a text alone. The
      // expected record below joins text and outcome without a separator, as the outcome brings
      // its own leading space.
      decision.AddStep(VantiroPlugins::DecisionReason_Labels, "", " -> not granted");
      decision.AddStep(VantiroPlugins::DecisionReason_Labels, "a step without an outcome");
      decision.granted = true;
      audit.RecordFilterDecision(decision, NO_ARGUMENTS);
    }

    std::unique_ptr<DecisionRecord> record(new DecisionRecord);
    // The log numbers its records from 1 in the order recorded, so the expected numbers are 1 and
    // 2.
    record->number = expected.size() + 1;
    record->method = VantiroPluginHttpMethod_Delete;
    record->uri = uri;
    record->client = "10.0.0.1";
    record->tokensLookedAt = true;
    record->hasTokens = true;
    record->hasUser = true;
    record->user = "doctor";
    for (const AccessedResource& resource : resources)
    {
      // For the system level the identifier is left out of the line, so the expected record gets
      // an empty one whatever the resource holds.
      record->resources.push_back({ VantiroPlugins::EnumerationToString(resource.GetLevel()), resource.GetVantiroId(),
                                    resource.GetLevel() == VantiroPlugins::AccessLevel_System ? "" : resource.GetDicomUid() });
    }
    record->hasRule = true;
    record->rulePattern = pattern;
    record->rulePermissions = permissions;
    record->steps.push_back(step + " -> granted");
    record->steps.push_back(" -> not granted");
    record->steps.push_back("a step without an outcome");
    // The reason is that of the last step, not that of the first one, which had granted.
    record->reason = VantiroPlugins::DecisionReason_Labels;
    record->decision = "granted";
    expected.push_back(std::move(record));
  }

  EXPECT_EQ(0u, log->GetDroppedCount());
  // The id is needed for the expected lines and has to be fetched before the log is destroyed.
  const std::string startId = log->GetStartId();
  log.reset();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  ASSERT_EQ(expected.size(), lines.size());
  for (size_t i = 0; i < lines.size(); i++)
  {
    // Made at the same time as the line, the rest as it was written
    const size_t timeEnd = lines[i].find("\",");
    ASSERT_NE(std::string::npos, timeEnd);
    expected[i]->time = std::chrono::system_clock::time_point();
    std::string text;
    expected[i]->AppendJsonLine(text, startId);
    const size_t expectedTimeEnd = text.find("\",");
    // AppendJsonLine ends its text with a line feed, which ReadLines has removed from the line
    // read back.
    EXPECT_EQ(text.substr(expectedTimeEnd), lines[i].substr(timeEnd) + "\n") << i;
  }
}


// The queue bounds the lines that wait, whichever threads queued them: with
// the writer held, QueueSize records of all the threads together are kept,
// each with a number of its own, and the rest are counted dropped.
TEST(DecisionLogStressTest, QueueSizeBoundsTheLinesOfAllThreadsTogether)
{
  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");

  const unsigned int THREADS = 4;
  const unsigned int PER_THREAD = 100;
  const unsigned int QUEUE_SIZE = 50;

  DecisionLog log(path, QUEUE_SIZE, false /* the writer waits */);
  std::atomic<unsigned int> queued(0);
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < THREADS; t++)
  {
    threads.emplace_back([&log, &queued] {
      for (unsigned int i = 0; i < PER_THREAD; i++)
      {
        // The record number is 0, so the log hands out the numbers. The counter is atomic because
        // all four threads add to it.
        queued += log.Submit(*MakeRecord(0)) ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads)
  {
    thread.join();
  }

  EXPECT_EQ(QUEUE_SIZE, queued.load());
  // 400 records were offered and 50 kept, which leaves 350 dropped, however the threads took
  // turns.
  EXPECT_EQ(THREADS * PER_THREAD - QUEUE_SIZE, log.GetDroppedCount());

  log.StartWriter();
  log.Flush();

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  ASSERT_EQ(QUEUE_SIZE + 1, lines.size());
  for (unsigned int i = 0; i < QUEUE_SIZE; i++)
  {
    // The numbers run from 1 to 50 without a gap and in the order of the lines, although four
    // threads queued them.
    EXPECT_EQ(i + 1, VantiroTests::ParseJson(lines[i])["request"].asUInt64());
  }
  EXPECT_EQ(THREADS * PER_THREAD - QUEUE_SIZE, VantiroTests::ParseJson(lines[QUEUE_SIZE])["dropped-lines"].asUInt64());
}


// A record holds copies of the texts of the decision: the rule's texts, the
// step's outcome, the user and the resources may change or go away before the
// writer makes the line (the rules are freed at finalisation while lines may
// still be queued), and the line still shows them as they were.
TEST(DecisionLogTest, TheLineShowsTheTextsAsTheyWereWhenTheDecisionWasRecorded)
{
  using VantiroPlugins::AuditTrail;

  TemporaryDirectory directory;
  const std::string path = directory.GetFile("decisions.log");
  std::unique_ptr<DecisionLog> log = std::make_unique<DecisionLog>(path, 10, false /* the writer waits */);
  const AuditTrail audit(log.get(), nullptr, NO_TOKENS);

  {
    // On the heap, so that the texts can really be freed before the line is made.
    std::unique_ptr<std::string> pattern(new std::string("^/studies/([a-f0-9-]+)$"));
    std::unique_ptr<std::string> permissions(new std::string("all|view"));
    std::string user = "doctor";
    std::string level = "study";
    // An array and not a literal, so that it can be overwritten below.
    char outcome[] = " -> granted";

    std::unique_ptr<VantiroPlugins::Decision> decision(new VantiroPlugins::Decision(
      MakeDecision(VantiroPluginHttpMethod_Get, "/studies/bbbb0001", "10.0.0.1")));
    decision->SetTokens(true);
    decision->SetRule(*pattern, *permissions);
    decision->SetUser(user);
    decision->AddListedResource(level, "bbbb0001", "1.2.3");
    decision->AddStep(VantiroPlugins::DecisionReason_Labels, "label test", outcome);
    decision->granted = true;
    audit.RecordFilterDecision(*decision, NO_ARGUMENTS);
    decision.reset();

    // The texts are overwritten before they are freed. A pointer kept by mistake would then show x
    // and y, whereas freed memory might by chance still hold the old text.
    pattern->assign(pattern->size(), 'x');
    permissions->assign(permissions->size(), 'y');
    pattern.reset();
    permissions.reset();
    user.assign("nurse!");
    level.assign("patient");
    // Both outcomes have 11 characters and a closing NUL, so the 12 bytes copied fill the array
    // exactly.
    std::memcpy(outcome, " -> changed", sizeof(outcome));
  }

  log.reset();   // the writer, never started, writes the line now

  const std::vector<std::string> lines = TemporaryDirectory::ReadLines(path);
  ASSERT_EQ(1u, lines.size());
  const Json::Value line = VantiroTests::ParseJson(lines[0]);
  EXPECT_EQ("^/studies/([a-f0-9-]+)$", line["rule"]["pattern"].asString());
  EXPECT_EQ("all|view", line["rule"]["permissions"].asString());
  EXPECT_EQ("doctor", line["user"].asString());
  EXPECT_EQ("study", line["resources"][0]["level"].asString());
  EXPECT_EQ("label test -> granted", line["steps"][0].asString());
}


// A route's line takes the number, client and user of the filter's line of its path on its
// thread, from the same log only: not from a log that had the same address before.
TEST(DecisionLogTest, ARouteTakesTheFilterLineOfItsOwnLogOnly)
{
  using VantiroPlugins::AuditTrail;

  TemporaryDirectory directory;
  DecisionLog log(directory.GetFile("decisions.log"), 10, false /* the writer waits */);
  // Two trails on the same log that differ in the last argument alone. They stand for two logs
  // that had the same address one after the other, which the pointer could not tell apart.
  const AuditTrail earlier(&log, nullptr, NO_TOKENS, nullptr, true, 1);
  const AuditTrail later(&log, nullptr, NO_TOKENS, nullptr, true, 2);

  VantiroPlugins::Decision filter = MakeDecision(VantiroPluginHttpMethod_Post, "/tools/find", "10.0.0.7");
  filter.SetUser("doctor");
  VantiroPluginHttpRequest request = {};
  request.method = VantiroPluginHttpMethod_Post;

  const struct
  {
    const AuditTrail& route;
    const char* path;
    // The second row fails on the path, the third on the trail; the first matches in both and
    // takes the line over.
    bool takesTheFilterLine;
  } cases[] = {
    { earlier, "/tools/find", true },
    { earlier, "/tools/labels", false },
    { later, "/tools/find", false },
  };

  for (const auto& c : cases)
  {
    // The filter's line is recorded anew for each case, so a case does not depend on what the one
    // before left on this thread. The three lines fit into the queue of 10.
    earlier.RecordFilterDecision(filter, NO_ARGUMENTS);
    AuditTrail::RouteRecord route = c.route.OpenRouteCall(c.path, &request);
    ASSERT_TRUE(route.record);
    EXPECT_EQ(c.takesTheFilterLine ? "10.0.0.7" : "", route.record->client) << c.path;
    EXPECT_EQ(c.takesTheFilterLine, route.record->hasUser) << c.path;
    // Number 0 means that no filter line was taken over.
    EXPECT_EQ(c.takesTheFilterLine, route.record->number != 0) << c.path;
  }
}
