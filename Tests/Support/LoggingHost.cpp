#include "LoggingHost.h"

#include "Framework/Logging.h"

#include <memory>
#include <mutex>

namespace VantiroTests
{
  HostStandIn::StandInHost& GetLoggingHost()
  {
    static std::unique_ptr<HostStandIn::StandInHost> host;
    static std::once_flag once;

    std::call_once(once, []
    {
      host.reset(new HostStandIn::StandInHost);
      Vantiro::Logging::InitializePluginContext(host->GetContext(), "authorization");
    });

    return *host;
  }


  std::string DescribeLogs(const HostStandIn::StandInHost& host)
  {
    static const char* const LEVELS[] = { "ERROR", "WARNING", "INFO", "TRACE" };

    std::string result;
    for (const HostStandIn::LogLine& line : host.GetLogs())
    {
      // Level 3 gives TRACE; 4 or above gives "?" instead of reading past the table.
      result += (line.level < 4 ? LEVELS[line.level] : "?");
      result += " [" + std::to_string(line.category) + "] " + line.message + "\n";
    }

    return result;
  }
}
