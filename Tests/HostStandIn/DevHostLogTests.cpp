// The dev host's console log: one whole line per entry, only the levels asked
// for, and callers that never wait for a slow console.

#include "HostStandIn/DevHostLog.h"
#include "Tests/Support/Gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

using namespace HostStandIn;

namespace
{
  /** A console that takes nothing until its gate is opened; entered tells that a write began. */
  class HeldConsole : public std::streambuf
  {
  public:
    // Opened once by the test although the log writes more than once, so it has to stay open after
    // the first wait.
    Gate gate;
    Gate entered;
    std::string text;

  protected:
    // Opens entered before waiting on gate; in the other order a test that waits for entered, and
    // opens gate only afterwards, would hang.
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
      entered.Open();
      gate.Wait();
      text.append(data, static_cast<size_t>(size));
      return size;
    }

    // The buffer has no put area, so single characters arrive here and go through xsputn to be
    // held and collected like longer writes. The end-of-file value carries no character, and
    // not_eof keeps the result from reading as a failure.
    int_type overflow(int_type c) override
    {
      if (!traits_type::eq_int_type(c, traits_type::eof()))
      {
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
      }
      return traits_type::not_eof(c);
    }
  };
}


TEST(DevHostLogTest, EachEntryStaysOnOneLine)
{
  std::ostringstream output;
  DevHostLog log(output);

  // The path holds a line break and text shaped like a finished entry; once escaped, it stays
  // inside one line that ends with the real status, 400.
  log.Request("GET", "/studies/a\r\nHTTP GET /studies/b -> 200 (0.1 ms)", 400, 0.5);
  log.PluginLine(2, "Testing whether x\n-> granted\x1b[0m\t");
  log.Write(DevHostLog::LEVEL_INFO, "plain");
  log.Write(DevHostLog::LEVEL_INFO, "next\xc2\x85line");  // U+0085 NEL, a line break for some terminals
  log.Flush();

  EXPECT_EQ("HTTP GET /studies/a\\r\\nHTTP GET /studies/b -> 200 (0.1 ms) -> 400 (0.5 ms)\n"
            "plugin INFO: Testing whether x\\n-> granted\\x1b[0m\\t\n"
            "plain\n"
            "next\\u0085line\n", output.str());
}


TEST(DevHostLogTest, LinesAboveTheLevelAreLeftOut)
{
  // Each row keeps what the row before it keeps. Request lines appear from INFO on, and the
  // unknown plug-in level 7 is printed as "?" and only at TRACE.
  const struct { uint32_t level; const char* expected; } cases[] = {
    { DevHostLog::LEVEL_ERROR, "plugin ERROR: e\n" },
    { DevHostLog::LEVEL_WARNING, "plugin ERROR: e\nplugin WARNING: w\n" },
    { DevHostLog::LEVEL_INFO, "plugin ERROR: e\nplugin WARNING: w\nplugin INFO: i\nHTTP GET /x -> 200 (1.0 ms)\nstarted\n" },
    { DevHostLog::LEVEL_TRACE, "plugin ERROR: e\nplugin WARNING: w\nplugin INFO: i\nplugin TRACE: t\n"
                               "HTTP GET /x -> 200 (1.0 ms)\nstarted\nplugin ?: out of range\n" },
  };
  for (const auto& item : cases)
  {
    std::ostringstream output;
    DevHostLog log(output, item.level);
    log.PluginLine(0, "e");
    log.PluginLine(1, "w");
    log.PluginLine(2, "i");
    log.PluginLine(3, "t");
    log.Request("GET", "/x", 200, 1.0);
    log.Write(DevHostLog::LEVEL_INFO, "started");
    log.PluginLine(7, "out of range");
    log.Flush();
    EXPECT_EQ(item.expected, output.str()) << DevHostLog::GetLevelText(item.level);
  }

  uint32_t level = 99;
  EXPECT_TRUE(DevHostLog::ParseLevel(level, "WARNING"));
  EXPECT_EQ(DevHostLog::LEVEL_WARNING, level);
  EXPECT_FALSE(DevHostLog::ParseLevel(level, "warning"));
  EXPECT_FALSE(DevHostLog::ParseLevel(level, "?"));
}


TEST(DevHostLogTest, LinesOfManyThreadsStayWholeAndInTheOrderOfEachThread)
{
  const int threads = 8;
  const int linesPerThread = 2000;
  const std::string padding(300, 'x');   // lines of several hundred bytes, batches of many lines

  std::ostringstream output;
  {
    // The inner scope ends the log before output is read, as nothing here calls Flush. The writers
    // hold a reference to the log, so they are joined first.
    DevHostLog log(output);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
    {
      writers.emplace_back([&log, &padding, t] {
        for (int i = 0; i < linesPerThread; i++)
        {
          log.Write(DevHostLog::LEVEL_INFO, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
        }
      });
    }
    for (std::thread& writer : writers)
    {
      writer.join();
    }
  }   // the destructor writes what is left

  std::map<int, int> next;
  std::istringstream lines(output.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line))
  {
    int t = -1, i = -1;
    char rest[400] = "";
    ASSERT_EQ(3, sscanf(line.c_str(), "thread %d line %d %399s", &t, &i, rest)) << line;
    ASSERT_EQ(padding, rest) << line;
    // A thread not seen yet starts at 0 in the map, so a lost, repeated or swapped line fails
    // here, while lines of different threads may interleave freely.
    ASSERT_EQ(next[t], i) << "thread " << t;
    next[t] = i + 1;
    count++;
  }
  EXPECT_EQ(threads * linesPerThread, count);
}


TEST(DevHostLogTest, AHeldConsoleDoesNotHoldTheCallers)
{
  HeldConsole console;
  std::ostream stream(&console);
  DevHostLog log(stream);

  // This caller may be the one the console holds, so it gets its own thread and leaves the test
  // free to open the gate.
  std::thread first([&log] { log.Write(DevHostLog::LEVEL_INFO, "first"); });
  console.entered.Wait();   // the console holds the write of the first line

  // Another caller, an HTTP thread, queues its lines and goes on.
  std::future<void> caller = std::async(std::launch::async, [&log] {
    log.Request("GET", "/studies", 200, 0.5);
    log.PluginLine(DevHostLog::LEVEL_INFO, "decided");
  });
  // The result is kept and checked only after the gate is open: the future's destructor waits for
  // its task, which would never end behind a shut gate if the callers were held.
  const bool returned = (caller.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  console.gate.Open();
  first.join();
  EXPECT_TRUE(returned);

  log.Flush();
  EXPECT_EQ("first\nHTTP GET /studies -> 200 (0.5 ms)\nplugin INFO: decided\n", console.text);
}
