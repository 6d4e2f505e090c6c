/**
 * The logging facade's sink in the plug-in: every line goes to the host's log.
 * A host from 1.12.4 on ("mainline" included) gets, when a plug-in name is
 * set, the structured service (HostService_LogMessage: message, plug-in name,
 * file, line, category, level); otherwise each line goes to the plain service
 * of its level (HostService_LogError, LogWarning, LogInfo). What the host
 * answers is ignored.
 *
 * InitializePluginContext sets up the one instance and installs it in the
 * facade. Its fields are written there only, at start-up, before the host
 * calls the plug-in from other threads; Write only reads them, so it takes no
 * lock and runs on any thread.
 */
#pragma once

#include "VantiroPluginInterface.h"

#include "../Framework/ILogSink.h"

#include <string>

namespace VantiroPlugins
{
  class HostLogSink : public Vantiro::Logging::ILogSink
  {
  private:
    VantiroPluginContext* context_;
    std::string pluginName_;
    bool structured_;

  public:
    /** No host yet: lines are dropped. */
    HostLogSink();

    HostLogSink(const HostLogSink&) = delete;
    HostLogSink& operator=(const HostLogSink&) = delete;

    /** Start-up only. An empty name keeps every host on the plain services; a null version raises NullPointer. */
    void SetHost(VantiroPluginContext& context, const std::string& pluginName);

    void Write(Vantiro::Logging::LogLevel level,
               Vantiro::Logging::LogCategory category,
               const char* file,
               int line,
               const char* message) override;
  };


  /** Sends the facade's lines to this host from now on, under pluginName (none for the first
   *  form). A null context raises NullPointer and changes nothing. Start-up only, on one thread;
   *  a later call replaces the host and the name (the test host does so between tests). */
  void InitializePluginContext(VantiroPluginContext* context);
  void InitializePluginContext(VantiroPluginContext* context, const std::string& pluginName);
}
