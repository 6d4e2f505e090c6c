// The URI parser when its caches lose entries between two requests, as
// eviction does: a resource that it can no longer read from the host is
// unknown, never left out of the list it hands to the label test.

#include "Framework/VantiroException.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/RecordingCacheFactory.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace VantiroPlugins;

namespace
{


  Vantiro::ErrorCode ParseError(IAuthorizationParser& parser, const std::string& uri, AccessedResource::List& target)
  {
    try
    {
      parser.Parse(target, uri, {});
      return Vantiro::ErrorCode_Success;
    }
    catch (Vantiro::VantiroException& e)
    {
      return e.GetErrorCode();
    }
  }
}


// A study deleted while a request for it is parsed is still known through its
// cached parent link, but its UID can no longer be read. Were it left out of the
// list, the list would hold no study, the label test would be skipped, and the
// filter would serve the request to a user without the study's labels once the
// study is back.
TEST(AuthorizationParserEvictionTest, AResourceThatVanishesBehindItsCachedParentLinkIsUnknownNotLeftOut)
{
  VantiroTests::TestHost& core = VantiroTests::TestHost::Get();
  core.Reset();
  FillSampleStore(core.GetStore());

  VantiroTests::RecordingCacheFactory factory;
  DefaultAuthorizationParser parser(factory, "/dicom-web/");

  for (const std::string& uri : { std::string("/studies/") + Sample::STUDY_CARDIO,
                                 std::string("/series/") + Sample::SERIES_CARDIO,
                                 std::string("/instances/") + Sample::INSTANCE_CARDIO_1 })
  {
    core.Reset();
    FillSampleStore(core.GetStore());

    AccessedResource::List target;
    ASSERT_EQ(Vantiro::ErrorCode_Success, ParseError(parser, uri, target)) << uri;

    // The study is gone from the host, and its UID from the cache; its parent
    // link and its labels are still cached.
    core.GetStore().Remove(HostStandIn::Level_Study, Sample::STUDY_CARDIO);
    ASSERT_TRUE(factory.Evict("2|" + std::string(Sample::STUDY_CARDIO), Sample::STUDY_UID_CARDIO));

    target.clear();
    EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, ParseError(parser, uri, target)) << uri;
    for (const AccessedResource& resource : target)
    {
      EXPECT_NE(AccessLevel_Study, resource.GetLevel()) << uri;
    }
  }
}
