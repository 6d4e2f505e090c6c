/**
 * The process-wide slot that holds the host context, and the small wrappers
 * around it that the rest of the plug-in uses. Process-wide because the host's
 * C interface demands it: the host hands its context to the initialisation
 * only, and calls the filter, the routes and the change listener without it.
 *
 * The slot is written once by VantiroPluginInitialize, on one thread, before
 * the host calls any callback; afterwards it is only read, so no lock is taken.
 */
#pragma once

#include "VantiroPluginInterface.h"

#include <string>

namespace VantiroPlugins
{
  /** Null raises NullPointer; a second call while one is stored raises BadSequenceOfCalls. */
  void SetGlobalContext(VantiroPluginContext* context);

  bool HasGlobalContext();

  /** Raises BadSequenceOfCalls when no context is stored. */
  VantiroPluginContext* GetGlobalContext();

  /** HostService_SetPluginProperty with property 1; raises BadSequenceOfCalls without a context. */
  void SetDescription(const std::string& pluginName, const std::string& description);

  /** "mainline" satisfies everything; otherwise "%4d.%4d.%4d", or "%4d.%4d" with revision 0. */
  bool CheckMinimalVersion(const char* version, int major, int minor, int revision);

  /** CheckMinimalVersion on the stored context's version; false without a context. */
  bool CheckMinimalVantiroVersion(int major, int minor, int revision);

  /** Logs "Your version of the Vantiro core (...) is too old to run this plugin (version M.m.r is required)". */
  void ReportMinimalVantiroVersion(int major, int minor, int revision);

  /** Straight to the host's plain log services; nothing happens without a context. */
  void LogError(const std::string& message);
  void LogWarning(const std::string& message);
  void LogInfo(const std::string& message);
}
