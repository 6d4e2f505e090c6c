#include "Framework/RegexMatcherMemory.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <thread>

using Vantiro::RegexMatcherMemory;


TEST(RegexMatcherMemoryTest, EachThreadKeepsTheBlocksOfItsOwnMatches)
{
  if (!RegexMatcherMemory::IsInUse())
  {
    GTEST_SKIP() << "this Boost.Regex keeps its matcher memory itself";
  }

  const boost::regex expression("^/(patients|studies)/([a-f0-9-]+)(|/.*)$");
  const std::string path = "/studies/0a1b-2c3d/series";

  size_t keptHere = RegexMatcherMemory::CountKeptBlocks();
  boost::smatch match;
  ASSERT_TRUE(boost::regex_match(path, match, expression));
  EXPECT_EQ("0a1b-2c3d", match[2].str());
  keptHere = RegexMatcherMemory::CountKeptBlocks();
  EXPECT_GE(keptHere, 1u);  // the block of the match, given back to this thread

  std::thread other([&] {
    EXPECT_EQ(0u, RegexMatcherMemory::CountKeptBlocks());
    for (int i = 0; i < 3; i++)
    {
      EXPECT_TRUE(boost::regex_match(path, expression));
    }
    EXPECT_EQ(1u, RegexMatcherMemory::CountKeptBlocks());  // one block, taken and given back each time
  });
  other.join();

  EXPECT_EQ(keptHere, RegexMatcherMemory::CountKeptBlocks());

  // Blocks beyond the few kept go back to the allocator
  void* blocks[8];
  for (void*& block : blocks)
  {
    block = RegexMatcherMemory::Take();
    ASSERT_NE(nullptr, block);
  }
  for (void* block : blocks)
  {
    RegexMatcherMemory::GiveBack(block);
  }
  EXPECT_LE(RegexMatcherMemory::CountKeptBlocks(), 8u);
  EXPECT_GE(RegexMatcherMemory::CountKeptBlocks(), 1u);
}
