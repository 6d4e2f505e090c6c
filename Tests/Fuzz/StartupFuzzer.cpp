/**
 * The start-up of the plug-in (VantiroPluginInitialize, then
 * VantiroPluginFinalize) over an arbitrary "Authorization" section: options of
 * every kind and type, and arbitrary "Permissions" tables. It must answer 0 or
 * -1 and never let anything escape; a failed start-up must have said why at
 * ERROR level.
 *
 * The input is the JSON text of the section; the host's configuration around
 * it sets "AuthenticationEnabled" to false, so that a section that asks for the
 * filter goes the whole way to its registration.
 *
 * The plug-in refuses a second initialisation in one process; this fuzzer is
 * linked with --wrap around SetGlobalContext so that the test host's context
 * may be stored again for each input (any other context is still refused).
 * Between inputs VantiroPluginFinalize destroys the running Authorizer, as a
 * fresh load finds it, and the test host is renewed. Nothing here reaches the
 * network: start-up makes no request.
 */

#include "PluginWrapper/PluginContext.h"
#include "PluginWrapper/VantiroPluginInterface.h"
#include "Tests/Support/TestHost.h"

#include <cstdlib>
#include <string>

extern "C"
{
  int32_t VantiroPluginInitialize(VantiroPluginContext* context);
  void VantiroPluginFinalize(void);

  void __real__ZN14VantiroPlugins16SetGlobalContextEP23_VantiroPluginContext_t(VantiroPluginContext* context);

  void __wrap__ZN14VantiroPlugins16SetGlobalContextEP23_VantiroPluginContext_t(VantiroPluginContext* context)
  {
    static VantiroPluginContext* stored = nullptr;
    if (stored == nullptr || context != stored)
    {
      __real__ZN14VantiroPlugins16SetGlobalContextEP23_VantiroPluginContext_t(context);
      stored = context;
    }
  }
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VantiroTests::TestHost& host = VantiroTests::TestHost::Get();
  host.Reset();
  host.GetHost().SetConfiguration("{ \"AuthenticationEnabled\": false, \"Authorization\": " +
                                  std::string(reinterpret_cast<const char*>(data), size) + "\n}");

  const int32_t result = VantiroPluginInitialize(host.GetContext());
  if (result != 0 && result != -1)
  {
    abort();
  }

  if (result == -1 && host.GetHost().GetLogMessages(0 /* ERROR */).empty())
  {
    abort();  // a refusal to start that the log does not explain
  }

  VantiroPluginFinalize();
  return 0;
}
