/**
 * The four functions that the host calls by name. Initialisation runs once,
 * on one thread, before any callback: it checks the host, reads the options
 * (PluginOptions) and hands them to PluginWiring, which builds the running
 * Authorizer and registers the callbacks; finalisation destroys it. No exception ever leaves these functions.
 */

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include "PluginOptions.h"
#include "PluginVersion.h"
#include "PluginWiring.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostLogSink.h"
#include "../../PluginWrapper/PluginContext.h"
#include "../../PluginWrapper/VantiroConfiguration.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace VantiroPlugins
{
  namespace
  {
    const char* const PLUGIN_NAME = "authorization";
    const char* const PLUGIN_VERSION = "mainline";
    const char* const PLUGIN_DESCRIPTION = "Advanced authorization plugin for Vantiro.";


    // Hosts older than 1.11.3 are refused; the version must have its three numbers.
    bool IsSupportedHostVersion(const char* version)
    {
      if (version == nullptr)
      {
        return false;
      }
      else if (strcmp(version, "mainline") == 0)
      {
        return true;
      }
      else
      {
        int major, minor, revision;
        return (sscanf(version, "%4d.%4d.%4d", &major, &minor, &revision) == 3 &&
                CheckMinimalVersion(version, 1, 11, 3));
      }
    }


    // Everything after the context is stored. Failures are VantiroException.
    int32_t Initialize(VantiroPluginContext* context)
    {
      LogWarning("Initializing the authorization plugin");

      // The version entry point answers "mainline" for the host's version checks;
      // the release that is running is told here.
      LogWarning("Authorization plugin: version " VANTIRO_AUTHORIZATION_VERSION);

      if (!IsSupportedHostVersion(context->vantiroVersion))
      {
        ReportMinimalVantiroVersion(1, 11, 3);
        return -1;
      }

      InitializePluginContext(context, PLUGIN_NAME);
      SetDescription(PLUGIN_NAME, PLUGIN_DESCRIPTION);

      const VantiroConfiguration hostConfiguration;
      std::unique_ptr<Authorizer::Parts> parsers;
      const PluginOptions options = PluginOptions::Read(hostConfiguration, [&parsers](const PluginOptions& read)
      {
        parsers = PluginWiring::StartParsers(read);
      });

      switch (options.outcome)
      {
        case PluginOptions::Outcome_Disabled:
          return 0;

        case PluginOptions::Outcome_Refused:
          return -1;

        default:
          PluginWiring::Start(options, std::move(parsers));
          return 0;
      }
    }
  }
}


extern "C"
{
  int32_t VantiroPluginInitialize(VantiroPluginContext* context)
  {
    try
    {
      VantiroPlugins::SetGlobalContext(context);
    }
    catch (...)
    {
      // Null, or a second initialisation in this process (the slot is never cleared).
      if (context != nullptr &&
          context->InvokeService != nullptr)
      {
        context->InvokeService(context, HostService_LogError,
                               "Authorization plugin: refusing a second initialization of the plugin");
      }
      return -1;
    }

    try
    {
      return VantiroPlugins::Initialize(context);
    }
    catch (const Vantiro::VantiroException& e)
    {
      // The details, if any, were logged when the exception was built.
      LOG_ERROR_NO_THROW(e.What());
      return -1;
    }
    catch (const std::exception& e)
    {
      LOG_ERROR_NO_THROW(e.what());
      return -1;
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");
      return -1;
    }
  }


  void VantiroPluginFinalize(void)
  {
    VantiroPlugins::PluginWiring::Reset();
  }


  const char* VantiroPluginGetName(void)
  {
    return VantiroPlugins::PLUGIN_NAME;
  }


  const char* VantiroPluginGetVersion(void)
  {
    return VantiroPlugins::PLUGIN_VERSION;
  }
}
