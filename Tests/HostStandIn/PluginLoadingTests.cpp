/*
 * Loads the real plug-in library into the host and takes it through one life cycle: load, start
 * with a configuration that has no section for it, stop.
 */
#include "Tests/Support/PluginTestHost.h"

// The stand-in host runs the real library through its exported entry points.
class StandInHostPluginTest : public PluginTest
{
};


TEST_F(StandInHostPluginTest, LoadsTheLibraryAndRunsItsEntryPoints)
{
  plugin_.Load();
  EXPECT_EQ("authorization", Host().GetPluginName());
  EXPECT_EQ("mainline", Host().GetPluginVersion());

  StartPlugin("{ // no section for the plug-in\n \"Name\": \"test\" }");
  EXPECT_TRUE(Host().HasLog("Initializing the authorization plugin"));
  EXPECT_EQ("Advanced authorization plugin for Vantiro.",
            Host().GetProperty("authorization", VantiroPluginProperty_Description));
  // Without a section the plug-in reads the configuration once and registers neither filter nor
  // routes.
  EXPECT_FALSE(Host().HasFilter());
  EXPECT_TRUE(Host().GetRestRoutes().empty());
  EXPECT_EQ(1u, Host().GetServiceCount(HostService_GetConfiguration));

  plugin_.Stop();
}
