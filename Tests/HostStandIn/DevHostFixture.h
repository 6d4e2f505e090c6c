/**
 * The dev host without a plug-in over the sample store (PluginTestHost.h),
 * for the tests of its dispatch and of its connections: the stand-in host,
 * the routes, the server and the console log it writes into output_.
 * One fixture per test, used on the test's thread (the server's own threads
 * only reach it through DevHostServer).
 */
#pragma once

#include "HostStandIn/DevHostLog.h"
#include "HostStandIn/DevHostRoutes.h"
#include "HostStandIn/DevHostServer.h"
#include "Tests/Support/PluginTestHost.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <sstream>

class DevHostFixture : public ::testing::Test
{
protected:
  HostStandIn::StandInHost host_;
  std::ostringstream output_;
  HostStandIn::DevHostLog log_{ output_ };
  std::unique_ptr<HostStandIn::DevHostRoutes> routes_;
  std::unique_ptr<HostStandIn::DevHostServer> server_;

  /** Fills the sample store and makes the routes (with the "/system" answer given) and the server. */
  void MakeServer(const Json::Value& system = Json::Value(Json::objectValue))
  {
    FillSampleStore(host_.GetStore());
    routes_.reset(new HostStandIn::DevHostRoutes(host_.GetStore(), "dicom-web", system));
    server_.reset(new HostStandIn::DevHostServer(host_, *routes_, log_));
  }
};
