/**
 * For unit tests linked with the plug-in's core library: one stand-in host
 * per process whose context is the logging facade's plug-in context (name
 * "authorization"), so that the log lines of the code under test can be read
 * back (GetLogs, HasLog, CountLogs). The plug-in's global context is left
 * alone.
 *
 * Created on the first call and kept until the process ends; tests clear its
 * lines in their set-up with ClearLogs().
 */
#pragma once

#include "HostStandIn/StandInHost.h"

#include <string>

namespace VantiroTests
{
  HostStandIn::StandInHost& GetLoggingHost();

  /** Every recorded log line, one per entry, as "LEVEL [category] message". */
  std::string DescribeLogs(const HostStandIn::StandInHost& host);
}
