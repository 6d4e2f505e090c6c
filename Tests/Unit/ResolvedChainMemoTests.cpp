// The chains that a thread resolved are appended again from its memo only while
// every lookup they replace would give the same answer: a parser whose caches are
// memory caches (memo on) and one whose caches hide that they are (memo off) give
// the same resources, the same errors and the same host reads, step by step,
// through deletions, label changes, expiry and eviction.

#include "Framework/VantiroException.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Tests/Support/AccessedResourceText.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/ManualClock.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Sample;
using namespace VantiroPlugins;

namespace
{
  /** A memory cache behind another type: the hierarchy cache cannot see its versions, so it memoises nothing. */
  class HiddenMemoryCache : public ICache
  {
  private:
    MemoryCache cache_;

  public:
    HiddenMemoryCache(uint32_t maxSize, const MemoryCache::Clock& clock) : cache_(maxSize, clock) {}

    void Store(const std::string& key, const std::string& value, uint32_t expiration) override
    {
      cache_.Store(key, value, expiration);
    }

    void Invalidate(const std::string& key) override { cache_.Invalidate(key); }

    bool Retrieve(std::string& value, const std::string& key) override { return cache_.Retrieve(value, key); }
  };


  class HiddenMemoryCacheFactory : public ICacheFactory
  {
  private:
    uint32_t maxSize_;
    MemoryCache::Clock clock_;

  public:
    HiddenMemoryCacheFactory(uint32_t maxSize, const MemoryCache::Clock& clock) : maxSize_(maxSize), clock_(clock) {}

    std::unique_ptr<ICache> Create() override { return std::make_unique<HiddenMemoryCache>(maxSize_, clock_); }
  };


  /** What one step gave: the resources (or the error) and the host reads it made. */
  struct Outcome
  {
    std::vector<std::string> resources;
    Vantiro::ErrorCode error = Vantiro::ErrorCode_Success;
    std::vector<std::string> hostReads;

    bool operator==(const Outcome& other) const
    {
      return resources == other.resources && error == other.error && hostReads == other.hostReads;
    }
  };


  std::string Describe(const Outcome& outcome)
  {
    std::string text = "error " + std::to_string(outcome.error) + ", resources:";
    for (const std::string& resource : outcome.resources)
    {
      text += " [" + resource + "]";
    }
    text += ", host reads:";
    for (const std::string& read : outcome.hostReads)
    {
      text += " " + read;
    }
    return text;
  }


  struct Step
  {
    std::string uri;                         // parsed twice after the change, unless empty
    std::function<void(IAuthorizationParser&, ManualClock&)> change;  // made before, on the host and the parser
  };


  /** Runs the steps on a fresh store with a parser over caches from factory; one outcome per parse. */
  std::vector<Outcome> Run(const std::vector<Step>& steps, ICacheFactory& factory, ManualClock& clock)
  {
    VantiroTests::TestHost& core = VantiroTests::TestHost::Get();
    core.Reset();
    FillSampleStore(core.GetStore());
    DefaultAuthorizationParser parser(factory, "/dicom-web/");

    std::vector<Outcome> outcomes;
    for (const Step& step : steps)
    {
      if (step.change)
      {
        step.change(parser, clock);
      }

      for (int i = 0; i < 3 && !step.uri.empty(); i++)
      {
        core.ClearGetJournal();
        AccessedResource::List target;
        Outcome outcome;
        outcome.error = VantiroTests::ErrorCodeOf([&]() {
          parser.Parse(target, step.uri, std::map<std::string, std::string>());
        });
        outcome.resources = DescribeResources(target);
        outcome.hostReads = core.GetGetJournal();
        outcomes.push_back(outcome);
      }
    }

    return outcomes;
  }


  void Delete(IAuthorizationParser& parser, HostStandIn::Level level, Vantiro::ResourceType type, const char* id)
  {
    VantiroTests::TestHost::Get().GetStore().Remove(level, id);
    parser.Invalidate(type, id);
  }


  void ExpectSameOutcomes(const std::vector<Step>& steps, uint32_t cacheSize)
  {
    ManualClock memoClock;
    MemoryCache::Factory memoized(cacheSize, memoClock.AsClock());
    const std::vector<Outcome> withMemo = Run(steps, memoized, memoClock);

    ManualClock plainClock;
    HiddenMemoryCacheFactory plain(cacheSize, plainClock.AsClock());
    const std::vector<Outcome> withoutMemo = Run(steps, plain, plainClock);

    ASSERT_EQ(withoutMemo.size(), withMemo.size());
    for (size_t i = 0; i < withMemo.size(); i++)
    {
      EXPECT_TRUE(withoutMemo[i] == withMemo[i]) << "parse " << i << " (step " << i / 3 << ")\n  memo:    "
                                                 << Describe(withMemo[i]) << "\n  no memo: "
                                                 << Describe(withoutMemo[i]);
    }
  }


  std::string Study(const char* id) { return std::string("/studies/") + id; }
  std::string Series(const char* id) { return std::string("/wsi/tiles/") + id + "/0/1/2"; }
  std::string Instance(const char* id) { return std::string("/instances/") + id + "/file"; }
}


TEST(ResolvedChainMemoTest, DeletionsOfEachLevelOfAMemoisedChainAreSeenByTheNextRequest)
{
  const std::vector<Step> steps = {
    { Instance(INSTANCE_CARDIO_1), nullptr },
    { Instance(INSTANCE_CARDIO_1), [](IAuthorizationParser& parser, ManualClock&) {
        parser.Invalidate(Vantiro::ResourceType_Patient, PATIENT_1);   // dropped from the caches, still on the host
      } },
    { Series(SERIES_CARDIO), nullptr },
    { Study(STUDY_CARDIO), nullptr },
    { Instance(INSTANCE_CARDIO_1), [](IAuthorizationParser& parser, ManualClock&) {
        Delete(parser, HostStandIn::Level_Instance, Vantiro::ResourceType_Instance, INSTANCE_CARDIO_1);
      } },
    { Series(SERIES_CARDIO), [](IAuthorizationParser& parser, ManualClock&) {
        Delete(parser, HostStandIn::Level_Series, Vantiro::ResourceType_Series, SERIES_CARDIO);
      } },
    { Study(STUDY_NEURO), nullptr },
    { Study(STUDY_NEURO), [](IAuthorizationParser& parser, ManualClock&) {
        Delete(parser, HostStandIn::Level_Patient, Vantiro::ResourceType_Patient, PATIENT_1);
      } },
    { Study(STUDY_CARDIO), nullptr }
  };

  ExpectSameOutcomes(steps, 100);
}


TEST(ResolvedChainMemoTest, LabelsOfAMemoisedChainAreReadAgainWhenTheirEntryExpires)
{
  const std::vector<Step> steps = {
    { Series(SERIES_BOTH), nullptr },
    { Series(SERIES_BOTH), [](IAuthorizationParser&, ManualClock& clock) {
        VantiroTests::TestHost::Get().GetStore().AddLabel(HostStandIn::Level_Study, STUDY_BOTH, "urgent");
        clock.Advance(59);
      } },
    { Series(SERIES_BOTH), [](IAuthorizationParser&, ManualClock& clock) { clock.Advance(1); } },
    { Instance(INSTANCE_BOTH), [](IAuthorizationParser&, ManualClock& clock) { clock.Advance(30); } },
    { Instance(INSTANCE_BOTH), [](IAuthorizationParser&, ManualClock& clock) { clock.Advance(30); } }
  };

  ExpectSameOutcomes(steps, 100);
}


TEST(ResolvedChainMemoTest, AChainWhoseEntriesWereEvictedIsReadFromTheHostAsWithoutTheMemo)
{
  // Eight entries per cache: every new chain evicts entries of the others
  const std::vector<Step> steps = {
    { Instance(INSTANCE_CARDIO_1), nullptr },
    { Instance(INSTANCE_NEURO), nullptr },
    { Instance(INSTANCE_CARDIO_1), nullptr },
    { Instance(INSTANCE_PLAIN), nullptr },
    { Study(STUDY_BOTH), nullptr },
    { Instance(INSTANCE_CARDIO_1), nullptr },
    { Series(SERIES_NEURO), nullptr },
    { Instance(INSTANCE_CARDIO_2), nullptr },
    { Instance(INSTANCE_CARDIO_1), nullptr }
  };

  ExpectSameOutcomes(steps, 8);
}


TEST(ResolvedChainMemoTest, AChainMemoisedOnOneThreadDoesNotHideADeletionFromAnother)
{
  VantiroTests::TestHost& core = VantiroTests::TestHost::Get();
  core.Reset();
  FillSampleStore(core.GetStore());
  ManualClock clock;
  MemoryCache::Factory factory(100, clock.AsClock());
  DefaultAuthorizationParser parser(factory, "/dicom-web/");

  auto parse = [&parser]() {
    AccessedResource::List target;
    return VantiroTests::ErrorCodeOf([&]() {
      parser.Parse(target, Study(STUDY_NEURO), std::map<std::string, std::string>());
    });
  };

  for (int i = 0; i < 3; i++)
  {
    ASSERT_EQ(Vantiro::ErrorCode_Success, parse());
  }

  std::thread([&]() { Delete(parser, HostStandIn::Level_Study, Vantiro::ResourceType_Study, STUDY_NEURO); }).join();
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, parse());
}


// The tests above compare something only if the memo is taken: a warm chain read from the memo
// reads the clock once (are its labels current?), the lookups that it replaces once per label entry.
TEST(ResolvedChainMemoTest, AWarmChainIsAppendedFromTheMemoWithOneClockReading)
{
  VantiroTests::TestHost& core = VantiroTests::TestHost::Get();
  core.Reset();
  FillSampleStore(core.GetStore());
  ManualClock clock;
  std::atomic<int> readings{0};
  const MemoryCache::Clock counting = [&clock, &readings]() {
    readings++;
    return clock.Now();
  };

  MemoryCache::Factory memoized(100, counting);
  HiddenMemoryCacheFactory plain(100, counting);
  for (ICacheFactory* factory : std::vector<ICacheFactory*>{ &memoized, &plain })
  {
    DefaultAuthorizationParser parser(*factory, "/dicom-web/");
    for (int i = 0; i < 3; i++)
    {
      readings = 0;
      AccessedResource::List target;
      parser.Parse(target, Instance(INSTANCE_CARDIO_1), std::map<std::string, std::string>());
      ASSERT_EQ(4u, target.size());
    }

    EXPECT_EQ(factory == &memoized ? 1 : 4, readings.load());
  }
}


// Labels that expire while the host no longer knows the resource (deleted, its deletion not yet
// reported) are read from the host on every request; an answer that the host did not give is
// never kept in the memo either.
TEST(ResolvedChainMemoTest, AChainCompletedAfterAHostThatNoLongerKnowsAResourceIsNotKept)
{
  const std::vector<Step> steps = {
    { Study(STUDY_CARDIO), nullptr },
    { Instance(INSTANCE_CARDIO_1), nullptr },
    { Study(STUDY_CARDIO), [](IAuthorizationParser&, ManualClock& clock) {
        VantiroTests::TestHost::Get().GetStore().Remove(HostStandIn::Level_Patient, PATIENT_1);
        clock.Advance(60);
      } },
    { Instance(INSTANCE_CARDIO_1), nullptr }
  };

  ExpectSameOutcomes(steps, 100);
}


TEST(ResolvedChainMemoTest, ChainsNamedByUidsFollowDeletionsExpiryAndEvictionAsWithoutTheMemo)
{
  const std::string root = "/dicom-web/studies/";
  const std::string study = root + STUDY_UID_CARDIO;
  const std::string series = study + "/series/" + SERIES_UID_CARDIO + "/metadata";
  const std::string frames = study + "/series/" + SERIES_UID_CARDIO + "/instances/" + INSTANCE_UID_CARDIO_1 + "/frames/1";
  const std::string otherFrames = study + "/series/" + SERIES_UID_CARDIO + "/instances/" + INSTANCE_UID_CARDIO_2 +
    "/frames/1";
  const std::string wrongStudy = root + STUDY_UID_NEURO + "/series/" + SERIES_UID_CARDIO + "/metadata";

  const std::vector<Step> steps = {
    { frames, nullptr },
    { series, nullptr },
    { study, nullptr },
    { wrongStudy, nullptr },                                     // a series outside the study named
    { frames, [](IAuthorizationParser&, ManualClock& clock) {
        VantiroTests::TestHost::Get().GetStore().AddLabel(HostStandIn::Level_Series, SERIES_CARDIO, "late");
        clock.Advance(60);
      } },
    { series, nullptr },
    { otherFrames, nullptr },
    { root + STUDY_UID_NEURO, nullptr },
    { frames, [](IAuthorizationParser& parser, ManualClock&) {
        parser.Invalidate(Vantiro::ResourceType_Study, STUDY_CARDIO);   // dropped from the caches only
      } },
    { frames, [](IAuthorizationParser& parser, ManualClock&) {
        Delete(parser, HostStandIn::Level_Instance, Vantiro::ResourceType_Instance, INSTANCE_CARDIO_1);
      } },
    { series, nullptr },
    { study, [](IAuthorizationParser& parser, ManualClock&) {
        Delete(parser, HostStandIn::Level_Patient, Vantiro::ResourceType_Patient, PATIENT_1);
      } },
    { series, nullptr }
  };

  ExpectSameOutcomes(steps, 100);
  ExpectSameOutcomes(steps, 8);

  // An instance chain built around the series chain that the memo gave expires with the series' labels
  const std::vector<Step> nested = {
    { series, nullptr },                                             // its labels stored now
    { Instance(INSTANCE_CARDIO_2), [](IAuthorizationParser&, ManualClock& clock) { clock.Advance(30); } },
    { series, nullptr },                                             // kept again, its labels as old
    { otherFrames, nullptr },                                        // the series' chain from the memo
    { otherFrames, [](IAuthorizationParser&, ManualClock& clock) {
        VantiroTests::TestHost::Get().GetStore().AddLabel(HostStandIn::Level_Series, SERIES_CARDIO, "late");
        clock.Advance(30);
      } }
  };

  ExpectSameOutcomes(nested, 100);
}


// Random sequences of requests by identifier and by UID (DICOMweb chains nested in each other,
// series and instances under the wrong study or series among them) between deletions, cache-only
// drops, label changes on the host and the clock moving on: the memo changes no outcome.
TEST(ResolvedChainMemoTest, RandomSequencesOfRequestsAndChangesGiveTheOutcomesOfNoMemo)
{
  std::vector<std::string> uris = {
    Study(STUDY_CARDIO), Study(STUDY_NEURO), Study(STUDY_BOTH), Series(SERIES_CARDIO), Series(SERIES_NEURO),
    Series(SERIES_BOTH), Instance(INSTANCE_CARDIO_1), Instance(INSTANCE_CARDIO_2), Instance(INSTANCE_BOTH)
  };
  // Chains by UID: those of the store (four times, so that they meet often), and across it
  const std::string root = "/dicom-web/studies/";
  const char* const chains[][3] = {
    { STUDY_UID_CARDIO, SERIES_UID_CARDIO, INSTANCE_UID_CARDIO_1 },
    { STUDY_UID_CARDIO, SERIES_UID_CARDIO, INSTANCE_UID_CARDIO_2 },
    { STUDY_UID_NEURO, SERIES_UID_NEURO, INSTANCE_UID_NEURO },
    { STUDY_UID_BOTH, SERIES_UID_BOTH, INSTANCE_UID_BOTH }
  };
  for (const auto& chain : chains)
  {
    const std::string series = root + chain[0] + "/series/" + chain[1];
    for (int i = 0; i < 4; i++)
    {
      uris.insert(uris.end(), { root + chain[0], series + "/metadata", series + "/instances/" + chain[2] + "/frames/1" });
    }
  }
  for (const auto& study : chains)
  {
    for (const auto& series : chains)
    {
      for (const auto& instance : chains)
      {
        uris.push_back(root + study[0] + "/series/" + series[1] + "/instances/" + instance[2] + "/frames/1");
      }
      uris.push_back(root + study[0] + "/series/" + series[1] + "/metadata");
    }
  }

  struct Resource
  {
    HostStandIn::Level level;
    Vantiro::ResourceType type;
    const char* id;
  };
  const std::vector<Resource> resources = {
    { HostStandIn::Level_Patient, Vantiro::ResourceType_Patient, PATIENT_1 },
    { HostStandIn::Level_Patient, Vantiro::ResourceType_Patient, PATIENT_2 },
    { HostStandIn::Level_Study, Vantiro::ResourceType_Study, STUDY_CARDIO },
    { HostStandIn::Level_Study, Vantiro::ResourceType_Study, STUDY_BOTH },
    { HostStandIn::Level_Series, Vantiro::ResourceType_Series, SERIES_CARDIO },
    { HostStandIn::Level_Series, Vantiro::ResourceType_Series, SERIES_BOTH },
    { HostStandIn::Level_Instance, Vantiro::ResourceType_Instance, INSTANCE_CARDIO_1 },
    { HostStandIn::Level_Instance, Vantiro::ResourceType_Instance, INSTANCE_BOTH }
  };

  std::mt19937 random(20261221);
  for (int sequence = 0; sequence < 40; sequence++)
  {
    std::vector<Step> steps;
    for (int i = 0; i < 25; i++)
    {
      const Resource resource = resources[random() % resources.size()];
      const std::string label = "label-" + std::to_string(random() % 3);
      const long seconds = 1 + static_cast<long>(random() % 40);

      Step step;
      step.uri = uris[random() % uris.size()];
      switch (random() % 10)
      {
        case 0:
          step.change = [resource](IAuthorizationParser& parser, ManualClock&) {
            parser.Invalidate(resource.type, resource.id);
          };
          break;
        case 1:
          step.change = [resource](IAuthorizationParser& parser, ManualClock&) {
            Delete(parser, resource.level, resource.type, resource.id);
          };
          break;
        case 2:
          step.change = [resource, label](IAuthorizationParser&, ManualClock&) {
            VantiroTests::TestHost::Get().GetStore().AddLabel(resource.level, resource.id, label);
          };
          break;
        case 3:
          step.change = [resource, label](IAuthorizationParser&, ManualClock&) {
            VantiroTests::TestHost::Get().GetStore().RemoveLabel(resource.level, resource.id, label);
          };
          break;
        case 4:
        case 5:
        case 6:
          step.change = [seconds](IAuthorizationParser&, ManualClock& clock) { clock.Advance(seconds); };
          break;
        default:
          break;
      }
      steps.push_back(step);
    }

    SCOPED_TRACE("sequence " + std::to_string(sequence));
    ExpectSameOutcomes(steps, sequence % 2 == 0 ? 9 : 100);   // 9 entries per cache: evictions all along
    if (HasFailure())
    {
      return;
    }
  }
}
