/*
 * One pointer to the host context serves the whole plug-in, and SetGlobalContext must fill it
 * before anything here can reach the host. SetDescription gets it through GetGlobalContext, which
 * raises while the slot is empty, whereas logging then does nothing and CheckMinimalVantiroVersion
 * returns false. The version comparison itself works on plain text and numbers and needs no
 * context.
 */
#include "PluginContext.h"

#include "../Framework/ControlCharacters.h"
#include "../Framework/Logging.h"
#include "../Framework/VantiroException.h"

#include <cstdio>
#include <cstring>

namespace VantiroPlugins
{
  namespace
  {
    // Written once during initialisation, read afterwards (see the header).
    VantiroPluginContext* globalContext_ = nullptr;

    // The escaped copy stays in a local variable until the call returns, because the host gets
    // only a pointer to its characters.
    void LogThroughHost(VantiroPluginService service, const std::string& message)
    {
      if (globalContext_ != nullptr)
      {
        // Same rule as the logging facade: one message, one line.
        const std::string line = Vantiro::ControlCharacters::Escape(message);
        globalContext_->InvokeService(globalContext_, service, line.c_str());
      }
    }
  }


  void SetGlobalContext(VantiroPluginContext* context)
  {
    if (context == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NullPointer);
    }
    else if (globalContext_ != nullptr)
    {
      // Even the same pointer is refused a second time, and the stored one stays in place.
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }
    else
    {
      globalContext_ = context;
    }
  }


  bool HasGlobalContext()
  {
    return globalContext_ != nullptr;
  }


  VantiroPluginContext* GetGlobalContext()
  {
    if (globalContext_ == nullptr)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }
    return globalContext_;
  }


  void SetDescription(const std::string& pluginName, const std::string& description)
  {
    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginSetPluginProperty params;
    params.plugin = pluginName.c_str();
    params.property = VantiroPluginProperty_Description;
    params.value = description.c_str();

    context->InvokeService(context, HostService_SetPluginProperty, &params);
  }


  bool CheckMinimalVersion(const char* version, int major, int minor, int revision)
  {
    if (version == nullptr)
    {
      return false;
    }

    // This word holds no number for sscanf to read, so it must be accepted before the parsing
    // below, which would return false.
    if (strcmp(version, "mainline") == 0)
    {
      return true;
    }

    int aa, bb, cc;
    // Each number takes at most four characters, and text after the third is ignored: "1.12.4-rc"
    // counts as 1.12.4. A version with only two numbers falls to the second form, so "1.12"
    // becomes 1.12.0.
    if (sscanf(version, "%4d.%4d.%4d", &aa, &bb, &cc) != 3)
    {
      if (sscanf(version, "%4d.%4d", &aa, &bb) != 2)
      {
        return false;
      }
      cc = 0;
    }

    // The %4d format also accepts a sign. A negative part is refused here, since the casts below
    // would turn -1 into a huge number that passes as newer.
    if (aa < 0 || bb < 0 || cc < 0)
    {
      return false;
    }

    const unsigned int a = static_cast<unsigned int>(aa);
    const unsigned int b = static_cast<unsigned int>(bb);
    const unsigned int c = static_cast<unsigned int>(cc);

    // The first part that differs decides. With 1.12.0 required, 1.9.7 fails because 9 is below
    // 12, although 7 is above 0, and 2.0.0 passes on the major number alone.
    if (a != static_cast<unsigned int>(major))
    {
      return a > static_cast<unsigned int>(major);
    }

    if (b != static_cast<unsigned int>(minor))
    {
      return b > static_cast<unsigned int>(minor);
    }

    return c >= static_cast<unsigned int>(revision);
  }


  bool CheckMinimalVantiroVersion(int major, int minor, int revision)
  {
    if (globalContext_ == nullptr)
    {
      return false;
    }
    return CheckMinimalVersion(globalContext_->vantiroVersion, major, minor, revision);
  }


  void ReportMinimalVantiroVersion(int major, int minor, int revision)
  {
    // A std::string cannot be built from null, so a missing version is shown as empty.
    const char* version = "";
    if (globalContext_ != nullptr &&
        globalContext_->vantiroVersion != nullptr)
    {
      version = globalContext_->vantiroVersion;
    }

    LogError("Your version of the Vantiro core (" + std::string(version) +
             ") is too old to run this plugin (version " + std::to_string(major) + "." +
             std::to_string(minor) + "." + std::to_string(revision) + " is required)");
  }


  void LogError(const std::string& message)
  {
    LogThroughHost(HostService_LogError, message);
  }


  void LogWarning(const std::string& message)
  {
    LogThroughHost(HostService_LogWarning, message);
  }


  void LogInfo(const std::string& message)
  {
    LogThroughHost(HostService_LogInfo, message);
  }
}
