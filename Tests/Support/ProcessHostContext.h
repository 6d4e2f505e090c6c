/**
 * The one host context of a unit-test process. The plug-in's context slot and
 * the logging facade's plug-in mode each keep a single context for the life of
 * the process, so every test host of the unit tests goes through this one: it
 * is stored in the slot on first use and passes every call on to the test host
 * that the running fixture picked with RouteTo(). RouteTo() also puts the
 * logging facade back on it (a test of the facade itself may have taken it
 * over) with the picked host's version and the plug-in name "authorization".
 *
 * Fixtures route in their set-up, while no plug-in code runs on other threads;
 * the picked host is held in an atomic pointer all the same, so that a late
 * call from a thread of an earlier test reads a whole pointer.
 */
#pragma once

#include "Framework/Logging.h"
#include "PluginWrapper/PluginContext.h"
#include "PluginWrapper/VantiroPluginInterface.h"

#include <atomic>

namespace VantiroTests
{
  class ProcessHostContext
  {
  public:
    /** The context in the plug-in's slot (stored there by the first call). */
    static VantiroPluginContext& Get()
    {
      static VantiroPluginContext& context = Register();
      return context;
    }

    /** From now on, calls go to target; target must outlive the process or the next RouteTo(). */
    static void RouteTo(VantiroPluginContext& target)
    {
      VantiroPluginContext& context = Get();
      Target().store(&target);
      context.vantiroVersion = target.vantiroVersion;
      Vantiro::Logging::InitializePluginContext(&context, "authorization");
    }

  private:
    static std::atomic<VantiroPluginContext*>& Target()
    {
      static std::atomic<VantiroPluginContext*> target(nullptr);
      return target;
    }

    static VantiroPluginContext& Register()
    {
      static VantiroPluginContext context = { nullptr, "mainline", &FreeThunk, &InvokeThunk };
      VantiroPlugins::SetGlobalContext(&context);
      return context;
    }

    static void FreeThunk(void* buffer)
    {
      VantiroPluginContext* target = Target().load();
      if (target != nullptr)
      {
        target->Free(buffer);
      }
    }

    static VantiroPluginErrorCode InvokeThunk(VantiroPluginContext*, VantiroPluginService service, const void* params)
    {
      VantiroPluginContext* target = Target().load();
      if (target == nullptr)
      {
        return VantiroPluginErrorCode_UnknownPluginService;
      }

      return target->InvokeService(target, service, params);
    }
  };
}
