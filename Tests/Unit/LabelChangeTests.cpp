// Label changes let through by the filter: the hierarchy cache reads the
// labels concerned from the host for its settling time, then keeps them
// again; with Redis, a change let through on one server is seen by another
// server over the same host (one store stands for the shared database).

#include "Plugin/Boundary/LabelChangeListener.h"
#include "Plugin/Decision/Authorizer.h"
#include "Plugin/Hierarchy/ResourceHierarchyCache.h"
#include "Plugin/SharedLayer/SharedLayer.h"
#include "Plugin/Startup/PluginOptions.h"
#include "Plugin/Startup/PluginWiring.h"
#include "PluginWrapper/VantiroConfiguration.h"
#include "Tests/Support/ManualClock.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/RecordingCacheFactory.h"
#include "Tests/Support/RedisTestServer.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestHost.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace VantiroPlugins;
using namespace Methods;

namespace
{
  // Exercises the hierarchy cache alone, on the one test host of the process. Time is moved by
  // hand, and an answer out of the cache is told from one of the host by whether the host's GET
  // count for the study grew.
  class LabelSettlingTest : public ::testing::Test
  {
  protected:
    VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
    ManualClock clock_;
    VantiroTests::RecordingCacheFactory factory_{clock_.AsClock(), { "parents", "uids", "ids", "labels" }};

    void SetUp() override
    {
      core_.Reset();
      core_.GetHost().SetUriRecords(true);
      FillSampleStore(core_.GetStore());
    }

    // The count is a running total, so a test takes it before the step it looks at and compares
    // the difference.
    unsigned int Reads(const char* study)
    {
      return core_.GetHost().GetRestGetCount(std::string("/studies/") + study);
    }
  };
}


// For a validity of 60 s, the reads at 0 s and 59 s after the change both go to the host (+2), the
// first one at 60 s goes there once more and is kept, and the next is answered from the cache,
// which leaves +3.
TEST_F(LabelSettlingTest, ChangedLabelsAreReadFromTheHostUntilTheSettlingTimeHasPassed)
{
  struct Case
  {
    const char* name;
    uint32_t validity;
    bool all;          // a change of every resource's labels
    // What the cache is expected to choose from the validity: 60 gives 60, while 2 is raised to
    // 10.
    long settling;     // seconds
  };

  const Case cases[] = {
    { "one resource", 60, false, 60 },
    { "every resource", 60, true, 60 },
    { "a short validity settles for 10 s", 2, false, 10 },
  };

  for (const Case& c : cases)
  {
    ResourceHierarchyCache cache(factory_, nullptr, c.validity, clock_.AsClock());
    std::set<std::string> labels;
    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_CARDIO);
    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_NEURO);
    // Taken after both studies were read once, so that the reads that fill the cache are not
    // counted below.
    const unsigned int cardio = Reads(Sample::STUDY_CARDIO);
    const unsigned int neuro = Reads(Sample::STUDY_NEURO);

    if (c.all)
    {
      cache.NoteLabelChangeOfAll();
    }
    else
    {
      cache.NoteLabelChange(Vantiro::ResourceType_Study, Sample::STUDY_CARDIO);
    }

    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_CARDIO);
    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_NEURO);
    // Stops one second short of the end, at 59 s or 9 s, where the host must still be asked.
    clock_.Advance(c.settling - 1);
    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_CARDIO);
    EXPECT_EQ(cardio + 2, Reads(Sample::STUDY_CARDIO)) << c.name << ": read at each call";
    // The neuro study was read once since the change. That read reaches the host only when all
    // labels were declared changed; a change of the cardio study alone must leave its neighbour
    // cached.
    EXPECT_EQ(neuro + (c.all ? 1 : 0), Reads(Sample::STUDY_NEURO)) << c.name;

    // The settling time ends exactly here: the first of the two reads fills the cache and the
    // second must not reach the host.
    clock_.Advance(1);
    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_CARDIO);
    cache.GetLabels(labels, Vantiro::ResourceType_Study, Sample::STUDY_CARDIO);
    EXPECT_EQ(cardio + 3, Reads(Sample::STUDY_CARDIO)) << c.name << ": kept again";
    EXPECT_EQ(std::set<std::string>({ "cardio" }), labels) << c.name;

    // The cases share one clock that is not set back, so this hour puts the validity and settling
    // times of this case behind the next one.
    clock_.Advance(3600);
  }
}


namespace
{
  /** Up to 30 s: a loaded machine may keep the layer's thread or redis-server waiting. */
  bool WaitFor(const std::function<bool()>& condition)
  {
    // 1200 rounds of 25 ms make the 30 s. The condition runs many times, so it must bear being
    // repeated.
    for (int i = 0; i < 1200; i++)
    {
      if (condition())
      {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last try, for a condition that came true during the final sleep.
    return condition();
  }

  // Sets up two complete authorizers that have only the Redis server and the host store in common.
  // They are locals of the test body, so they are destroyed before the two servers held here.
  class SharedLabelChangeTest : public ::testing::Test
  {
  protected:
    VantiroTests::RedisTestServer redis_;
    VantiroTests::TestWebService service_;

    void SetUp() override
    {
      VantiroTests::TestHost::Get().Reset();
      FillSampleStore(VantiroTests::TestHost::Get().GetStore());
      // This user's access hangs on the label "cardio": putting it on a study or taking it off
      // flips the answer of Grants().
      service_.AddUserProfile("cardio", "cardio", { "all" }, { "cardio" });
      // A fatal failure in SetUp() makes the framework skip the test body, so nothing waits 30 s
      // for a Redis that does not answer.
      ASSERT_TRUE(redis_.IsAnswering());
    }

    // Goes from a JSON section through PluginOptions to the wiring. Each call uses the same URL,
    // secret and key prefix, which is what lets two results share their entries in Redis.
    std::unique_ptr<Authorizer> Build()
    {
      Json::Value extra;
      extra["CheckedLevel"] = "study";
      extra["Redis"]["Url"] = redis_.GetUrl();
      extra["Redis"]["Secret"] = "a-secret-of-the-site-0123456789";
      extra["Redis"]["KeyPrefix"] = "labels:";
      extra["Redis"]["TimeoutMs"] = 1000;
      const Json::Value section = VantiroTests::ServiceSection(service_.GetRootUrl(), extra);
      const PluginOptions options =
        PluginOptions::Read(VantiroConfiguration(VantiroTests::HostConfigurationValue(section), ""));
      // An ASSERT cannot be used in a function that returns a value, so a wrong outcome is
      // recorded and the build goes on.
      EXPECT_EQ(PluginOptions::Outcome_Start, options.outcome);
      return PluginWiring::BuildAuthorizer(options, PluginWiring::StartParsers(options, 100), 100);
    }

    static bool Grants(const Authorizer& authorizer, const std::string& uri)
    {
      const char* keys[] = { "token" };
      const char* values[] = { "cardio" };
      const HttpRequestView request(1, keys, values, 0, nullptr, nullptr);
      return authorizer.Decide(GET, uri.c_str(), "10.0.0.1", request).granted;
    }
  };
}


TEST_F(SharedLabelChangeTest, AChangeLetThroughOnOneServerIsSeenOnTheOther)
{
  std::unique_ptr<Authorizer> a = Build();
  std::unique_ptr<Authorizer> b = Build();
  // Both layers must be up before the first change, since the test is about what passes from one
  // to the other.
  ASSERT_TRUE(WaitFor([&] { return a->GetSharedLayer()->IsUp() && b->GetSharedLayer()->IsUp(); }));

  struct Case
  {
    const char* name;
    // The bulk path names no study, yet the other server must notice the change for the study of
    // the case.
    std::string changePath;      // as server a lets it through
    const char* study;
    // The answer of b before the change, with the opposite expected afterwards. It also picks the
    // direction: true removes the label with DELETE, false adds it with POST.
    bool before;
  };

  const Case cases[] = {
    { "a removed label", std::string("/studies/") + Sample::STUDY_CARDIO + "/labels/cardio", Sample::STUDY_CARDIO, true },
    { "an added label, in a bulk change", "/tools/bulk-modify", Sample::STUDY_NEURO, false },
  };

  for (const Case& c : cases)
  {
    const std::string study = std::string("/studies/") + c.study;
    ASSERT_EQ(c.before, Grants(*b, study)) << c.name;   // b keeps the labels

    if (c.before)
    {
      VantiroTests::TestHost::Get().GetStore().RemoveLabel(HostStandIn::Level_Study, c.study, "cardio");
    }
    else
    {
      VantiroTests::TestHost::Get().GetStore().AddLabel(HostStandIn::Level_Study, c.study, "cardio");
    }
    // The store is altered first, so that a read prompted by this notice finds the new labels.
    // Only a is told; b has to learn of it through the shared layer.
    OnRequestLetThrough(*a, c.before ? DELETE : POST, c.changePath);

    // The news reaches b at some later moment, so its decision is asked for again until it flips.
    EXPECT_TRUE(WaitFor([&] { return Grants(*b, study) != c.before; })) << c.name;
  }
}
