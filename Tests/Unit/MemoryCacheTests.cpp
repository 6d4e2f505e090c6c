/*
 * Checks a size-bounded cache that evicts the least recently used entry and lets entries expire by
 * a clock passed to it. Most tests use two or three places and a clock moved by hand, so the
 * evicted or expired entry can be worked out on paper. Lookups count as uses, so the order of the
 * assertions is part of each scenario. The later tests put the cache under several threads, then
 * check the parsed form that a cached value makes once and shares with its readers.
 */
#include "Plugin/Caches/MemoryCache.h"
#include "Framework/VantiroException.h"
#include "Tests/Support/ManualClock.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

using VantiroPlugins::ICache;
using VantiroPlugins::MemoryCache;

namespace
{
  // A hit moves the key to the most recent place, so a call can change which entry is evicted
  // next.
  bool Has(ICache& cache, const std::string& key)
  {
    std::string value;
    return cache.Retrieve(value, key);
  }

  // Relies on Retrieve() leaving the text alone on a miss, so that "<miss>" appears in the failure
  // message.
  std::string Get(ICache& cache, const std::string& key)
  {
    std::string value = "<miss>";
    cache.Retrieve(value, key);
    return value;
  }
}


TEST(MemoryCache, ZeroMaximumSizeIsRefused)
{
  try
  {
    MemoryCache cache(0);
    FAIL();
  }
  catch (Vantiro::VantiroException& e)
  {
    EXPECT_EQ(Vantiro::ErrorCode_ParameterOutOfRange, e.GetErrorCode());
  }
}


TEST(MemoryCache, EvictsTheLeastRecentlyUsedEntry)
{
  // A retrieval counts as a use: B, not A, is the oldest when C arrives
  MemoryCache cache(2);
  cache.Store("A", "a", 0);
  cache.Store("B", "b", 0);
  EXPECT_EQ("a", Get(cache, "A"));
  cache.Store("C", "c", 0);

  EXPECT_FALSE(Has(cache, "B"));
  EXPECT_EQ("a", Get(cache, "A"));
  EXPECT_EQ("c", Get(cache, "C"));
}


TEST(MemoryCache, StoringAnExistingKeyReplacesItWithoutEvicting)
{
  ManualClock clock;
  MemoryCache cache(2, clock.AsClock());
  cache.Store("A", "a", 10);
  cache.Store("B", "b", 0);
  cache.Store("A", "a2", 0);   // full cache, same key: nothing else goes; A is now the most recent

  // Far beyond the 10 s first given to A, so an expiration left over from the first Store() would
  // show as a miss.
  clock.Advance(3600);
  EXPECT_EQ("a2", Get(cache, "A"));   // the new expiration (none) replaced the old one
  EXPECT_EQ("b", Get(cache, "B"));

  cache.Store("C", "c", 0);           // B was used last, so A is the oldest now
  EXPECT_FALSE(Has(cache, "A"));
  EXPECT_TRUE(Has(cache, "B"));
}


// With three places, B's removal leaves A and C, and D fills the gap. If B still held a place in
// the order of use, storing D would push out A.
TEST(MemoryCache, AnInvalidatedEntryFreesItsPlaceAndAUsedEntryOutlivesUnusedOnes)
{
  MemoryCache cache(3);
  cache.Store("A", "a", 0);
  cache.Store("B", "b", 0);
  cache.Store("C", "c", 0);
  cache.Invalidate("B");
  cache.Store("D", "d", 0);   // takes the place of B: nothing is evicted

  // A and D are used, C is not: C goes first when E arrives
  EXPECT_EQ("a", Get(cache, "A"));
  EXPECT_EQ("d", Get(cache, "D"));
  cache.Store("E", "e", 0);
  EXPECT_FALSE(Has(cache, "C"));
  EXPECT_EQ("a", Get(cache, "A"));
  EXPECT_EQ("d", Get(cache, "D"));
  EXPECT_EQ("e", Get(cache, "E"));
}


TEST(MemoryCache, EntriesExpireWhenTheClockReachesTheirTime)
{
  ManualClock clock;
  MemoryCache cache(10, clock.AsClock());
  cache.Store("key", "value", 60);

  // One second before the end the entry is still served; at exactly 60 s it is gone, so the limit
  // itself is excluded.
  clock.Advance(59);
  EXPECT_EQ("value", Get(cache, "key"));

  clock.Advance(1);
  std::string value = "untouched";
  EXPECT_FALSE(cache.Retrieve(value, "key"));
  EXPECT_EQ("untouched", value);

  // Back at the 30 s mark, an entry that was still stored would look fresh again.
  clock.Advance(-30);   // the entry was dropped when found expired, not merely hidden
  EXPECT_FALSE(Has(cache, "key"));
}


TEST(MemoryCache, EntriesWithoutExpirationStayUntilEvictedOrInvalidated)
{
  ManualClock clock;
  MemoryCache cache(10, clock.AsClock());
  cache.Store("key", "value", 0);

  // Ten years are 315,360,000 s, which still fits in 32 bits.
  clock.Advance(10L * 365 * 24 * 3600);
  EXPECT_EQ("value", Get(cache, "key"));

  cache.Invalidate("key");
  EXPECT_FALSE(Has(cache, "key"));
}


TEST(MemoryCache, InvalidatingAnAbsentKeyDoesNothing)
{
  MemoryCache cache(2);
  cache.Store("A", "a", 0);
  cache.Invalidate("nothing");
  cache.Invalidate("");
  EXPECT_EQ("a", Get(cache, "A"));
}


// Eviction goes by order of use alone. The three rows put the oldest entry past its time, without
// one, and 50 s before it, with the same outcome.
TEST(MemoryCache, AFullCacheEvictsItsOldestEntryExpiredOrNot)
{
  struct Case
  {
    uint32_t oldestExpiration;
    long advance;
  };

  const Case cases[] = {
    { 5, 10 },   // the oldest entry has expired
    { 0, 10 },   // it never expires: evicted all the same
    { 60, 10 }   // it has not expired yet: evicted all the same
  };

  for (const Case& c : cases)
  {
    ManualClock clock;
    MemoryCache cache(2, clock.AsClock());
    cache.Store("old", "o", c.oldestExpiration);
    cache.Store("recent", "r", 0);
    clock.Advance(c.advance);
    cache.Store("new", "n", 0);

    EXPECT_FALSE(Has(cache, "old")) << c.oldestExpiration;
    EXPECT_TRUE(Has(cache, "recent")) << c.oldestExpiration;
    EXPECT_TRUE(Has(cache, "new")) << c.oldestExpiration;
  }
}


TEST(MemoryCache, ExpiredEntriesStillCountTowardTheMaximumSize)
{
  ManualClock clock;
  MemoryCache cache(2, clock.AsClock());
  cache.Store("A", "a", 1);
  cache.Store("B", "b", 0);
  clock.Advance(100);
  // A ended at 1 s and the clock stands at 100 s. Nobody looked A up in between, so it is this
  // store that removes it.
  cache.Store("C", "c", 0);   // evicts A (expired and oldest), never B
  EXPECT_TRUE(Has(cache, "B"));
  EXPECT_TRUE(Has(cache, "C"));
}


TEST(MemoryCache, TheFactoryGivesIndependentCachesOfItsSize)
{
  MemoryCache::Factory factory(1);
  std::unique_ptr<ICache> first = factory.Create();
  std::unique_ptr<ICache> second = factory.Create();
  ASSERT_TRUE(first != nullptr);
  ASSERT_TRUE(second != nullptr);

  first->Store("key", "first", 0);
  second->Store("key", "second", 0);
  EXPECT_EQ("first", Get(*first, "key"));
  EXPECT_EQ("second", Get(*second, "key"));

  // Pushes out the first cache's only entry. The second keeps its own, so neither content nor size
  // is shared between them.
  first->Store("other", "x", 0);   // maximum size 1
  EXPECT_FALSE(Has(*first, "key"));
  EXPECT_EQ("second", Get(*second, "key"));
}


TEST(MemoryCache, TheFactoryPassesItsClockToItsCaches)
{
  ManualClock clock;
  MemoryCache::Factory factory(10, clock.AsClock());
  std::unique_ptr<ICache> cache = factory.Create();
  cache->Store("key", "value", 60);
  // Hardly any real time passes here, so the entry can only be gone if the cache reads the
  // factory's clock.
  clock.Advance(60);
  EXPECT_FALSE(Has(*cache, "key"));
}


TEST(MemoryCache, TheProductionClockKeepsFreshEntries)
{
  MemoryCache cache(10);
  // An hour leaves a slow machine enough margin.
  cache.Store("key", "value", 3600);
  EXPECT_EQ("value", Get(cache, "key"));
}


TEST(MemoryCache, TheProductionClockIsNotShiftedByTheTimeZone)
{
  // Entries must not live one hour more when the local time falls back from daylight saving time
  const char* previous = std::getenv("TZ");
  // Copied, because setenv() may invalidate the pointer that getenv() returned.
  const std::string saved = (previous == nullptr ? "" : previous);
  // In the POSIX notation the sign is reversed: "XYZ-5" is five hours ahead of UTC. A clock on
  // local time would therefore show a gap of 5 h, while one on UTC shows a second or so.
  setenv("TZ", "XYZ-5", 1);
  tzset();

  const boost::posix_time::ptime utc = boost::posix_time::second_clock::universal_time();
  const boost::posix_time::time_duration gap = MemoryCache::GetWallClockTime() - utc;

  // The zone belongs to the whole process, so it is put back before the check. A variable that was
  // not set is removed, not set to an empty text.
  if (previous == nullptr)
  {
    unsetenv("TZ");
  }
  else
  {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();

  EXPECT_LT(gap.abs(), boost::posix_time::hours(1));
}


// An operation that needs the time must read the clock before it changes anything, or a throwing
// clock would leave half an entry behind.
TEST(MemoryCache, AClockFailureLeavesTheCacheAsItWas)
{
  ManualClock clock;
  bool broken = false;
  MemoryCache cache(10, [&]() {
    if (broken)
    {
      throw std::runtime_error("could not convert calendar time to local time");
    }
    return clock.Now();
  });

  cache.Store("expiring", "e", 60);
  cache.Store("plain", "p", 0);

  broken = true;
  std::string value;
  EXPECT_THROW(cache.Retrieve(value, "expiring"), std::runtime_error);
  // The new entry needs an expiration and so the clock; the check for "other" below shows that
  // nothing was stored.
  EXPECT_THROW(cache.Store("other", "o", 60), std::runtime_error);
  EXPECT_EQ("p", Get(cache, "plain"));    // no clock needed without expiration
  cache.Store("another", "a", 0);

  broken = false;
  // The failed lookup must not have dropped the entry as if it had expired.
  EXPECT_EQ("e", Get(cache, "expiring"));
  EXPECT_FALSE(Has(cache, "other"));
  EXPECT_EQ("a", Get(cache, "another"));
}


// Eight threads work on 40 keys in 16 places, so evictions, replacements and removals constantly
// overlap. The clock stands still, so nothing expires.
TEST(MemoryCache, ConcurrentUseKeepsTheBound)
{
  const uint32_t maxSize = 16;
  ManualClock clock;
  MemoryCache cache(maxSize, clock.AsClock());

  std::vector<std::thread> threads;
  // Atomic because the threads share it; the assertion waits until they have joined.
  std::atomic<unsigned int> wrongValues(0);
  for (int t = 0; t < 8; t++)
  {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < 2000; i++)
      {
        // Each thread starts 7 keys after the one before, so they meet on the same keys at
        // different moments.
        const std::string key = std::to_string((t * 7 + i) % 40);
        std::string value;
        // A miss is fine, since another thread may have evicted or removed the key. A hit must
        // carry the text belonging to its key.
        if (cache.Retrieve(value, key) && value != "v" + key)
        {
          wrongValues++;
        }
        cache.Store(key, "v" + key, (i % 3 == 0) ? 0 : 30);
        if (i % 5 == 0)
        {
          cache.Invalidate(std::to_string(i % 40));
        }
      }
    });
  }

  for (std::thread& thread : threads)
  {
    thread.join();
  }

  EXPECT_EQ(0u, wrongValues.load());

  unsigned int present = 0;
  for (int i = 0; i < 40; i++)
  {
    present += Has(cache, std::to_string(i)) ? 1 : 0;
  }
  // Not an equality, as removals may leave fewer than 16 entries.
  EXPECT_LE(present, maxSize);
}


namespace
{
  struct Length : public VantiroPlugins::ICachedForm
  {
    // Stays 0 in a form built by hand, which tells it from one that the counting maker made from a
    // non-empty text.
    size_t length = 0;
  };

  /** A form maker that counts its calls: the length of the text, none for an empty text. */
  VantiroPlugins::CachedValue::FormMaker CountingMaker(std::atomic<int>& calls)
  {
    return [&calls] (const std::string& text) -> std::unique_ptr<const VantiroPlugins::ICachedForm>
    {
      // Counted before the test for an empty text, so a call that yields no form counts too.
      calls++;
      if (text.empty())
      {
        return nullptr;
      }
      std::unique_ptr<Length> form(new Length);
      form->length = text.size();
      return form;
    };
  }
}


TEST(MemoryCache, FindSharesTheStoredValueWithTheFormItsFirstReaderMade)
{
  ManualClock clock;
  MemoryCache cache(4, clock.AsClock());
  std::atomic<int> calls(0);

  cache.Store("k", "four", 0);
  // The form belongs to the cached value, not to the pointer returned by Find(). It stays usable
  // here because the cache, and later the held pointer, keeps that value alive.
  const VantiroPlugins::ICachedForm* form = cache.Find("k")->GetForm(CountingMaker(calls));
  ASSERT_NE(nullptr, form);
  EXPECT_EQ(4u, dynamic_cast<const Length&>(*form).length);
  EXPECT_EQ(form, cache.Find("k")->GetForm(CountingMaker(calls)));
  EXPECT_EQ(1, calls.load());

  // A value stored with its form is found with it; a text stored again under the key is a new value
  std::shared_ptr<const VantiroPlugins::CachedValue> held = cache.Find("k");
  // Its ready form has length 0 although "made" has four letters, so reading 0 next proves that
  // the maker was not asked.
  cache.StoreValue("k", std::make_shared<const VantiroPlugins::CachedValue>("made", std::unique_ptr<Length>(new Length)), 0);
  EXPECT_EQ(0u, dynamic_cast<const Length&>(*cache.Find("k")->GetForm(CountingMaker(calls))).length);
  cache.Store("k", "seven 7", 0);
  EXPECT_EQ(7u, dynamic_cast<const Length&>(*cache.Find("k")->GetForm(CountingMaker(calls))).length);
  // One call for "four" and one for "seven 7"; none for the value that came with its form.
  EXPECT_EQ(2, calls.load());
  EXPECT_EQ("four", held->GetText()) << "a value outlives its entry while it is held";
  EXPECT_EQ(form, held->GetForm(CountingMaker(calls)));

  // A text without a form is asked once; expired and absent keys give nothing
  cache.Store("empty", "", 30);
  EXPECT_EQ(nullptr, cache.Find("empty")->GetForm(CountingMaker(calls)));
  // Having no form is remembered as well, so the two lookups cost one call.
  EXPECT_EQ(nullptr, cache.Find("empty")->GetForm(CountingMaker(calls)));
  EXPECT_EQ(3, calls.load());
  clock.Advance(30);
  EXPECT_EQ(nullptr, cache.Find("empty"));
  EXPECT_EQ(nullptr, cache.Find("absent"));
  // A null value is refused before the entry is touched: the old text is still found afterwards.
  EXPECT_THROW(cache.StoreValue("k", nullptr, 0), Vantiro::VantiroException);
  EXPECT_EQ("seven 7", Get(cache, "k"));
}


// A failed attempt must not be remembered as "no form", and the exception reaches the caller. The
// next reader brings its own maker, and the counter shows one call because the failing maker does
// not count.
TEST(CachedValue, AFormMakerThatRaisesLeavesTheFormToTheNextReader)
{
  VantiroPlugins::CachedValue value("text");
  std::atomic<int> calls(0);
  EXPECT_THROW(value.GetForm([] (const std::string&) -> std::unique_ptr<const VantiroPlugins::ICachedForm>
                             {
                               throw std::runtime_error("cannot read");
                             }), std::runtime_error);
  const VantiroPlugins::ICachedForm* form = value.GetForm(CountingMaker(calls));
  ASSERT_NE(nullptr, form);
  EXPECT_EQ(4u, dynamic_cast<const Length&>(*form).length);
  EXPECT_EQ(1, calls.load());
}


TEST(CachedValue, ConcurrentReadersGetTheOneFormMadeOnce)
{
  ManualClock clock;
  MemoryCache cache(4, clock.AsClock());
  cache.Store("k", "shared text", 0);
  std::atomic<int> calls(0);

  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<const VantiroPlugins::ICachedForm*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); t++)
  {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++)
      {
        const VantiroPlugins::ICachedForm* form = cache.Find("k")->GetForm(CountingMaker(calls));
        if (seen[t] == nullptr)
        {
          seen[t] = form;
        }
        else if (form != seen[t])
        {
          // A second, different form empties the slot, which the null check after the join
          // reports.
          seen[t] = nullptr;
          return;
        }
      }
    });
  }

  for (std::thread& thread : threads)
  {
    thread.join();
  }

  EXPECT_EQ(1, calls.load());
  for (const VantiroPlugins::ICachedForm* form : seen)
  {
    // Fatal, because the form is dereferenced two lines below; 11 is the length of "shared text".
    ASSERT_NE(nullptr, form);
    EXPECT_EQ(seen[0], form);
    EXPECT_EQ(11u, dynamic_cast<const Length&>(*form).length);
  }
}
