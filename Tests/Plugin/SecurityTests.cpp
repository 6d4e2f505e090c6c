// Security properties of the built plug-in, checked on the real shared library.

#include "Tests/Support/PluginTestHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace
{
  // The names of the library's defined dynamic symbols, as nm lists them.
  std::set<std::string> ListExportedSymbols(const std::string& library)
  {
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
    {
      ADD_FAILURE() << "cannot run: " << command;
      return {};
    }

    std::set<std::string> symbols;
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), pipe.get()) != nullptr)
    {
      // "address type name", or "type name" for absolute symbols.
      std::istringstream line(buffer);
      std::string first, second, third;
      line >> first >> second >> third;
      symbols.insert(third.empty() ? second : third);
    }

    return symbols;
  }
}


TEST(SecurityTest, OnlyTheFourEntryPointsAreExported)
{
  const std::set<std::string> expected = {
    "VantiroPluginInitialize", "VantiroPluginFinalize", "VantiroPluginGetName", "VantiroPluginGetVersion"
  };

  EXPECT_EQ(expected, ListExportedSymbols(VANTIRO_PLUGIN_LIBRARY));
}
