/**
 * The memory of the plug-in's regular-expression matches. Each Boost.Regex
 * match (non-recursive matcher) takes a block for its backtracking stack when
 * it starts and gives it back when it ends. The library keeps the blocks of
 * the whole process in one small table of atomic slots that every matching
 * thread writes, so that matches on many threads wait for each other's cache
 * lines. For the matches that the plug-in's own code runs, the library's two
 * block functions are defined here (hidden in the plug-in: the library's
 * own calls keep its table): each thread keeps up to a few blocks for its
 * next matches and takes new ones from the allocator beyond them. A block is
 * always given back by the thread that took it (a match runs on one thread);
 * the blocks a thread keeps are freed when it ends.
 *
 * Only for the Boost versions whose matcher calls those functions from the
 * library (before the header-only releases), and in optimised builds, where
 * the plug-in's code holds the matcher; elsewhere nothing is defined and the
 * library's own scheme applies.
 */
#pragma once

#include <cstddef>

namespace Vantiro
{
  class RegexMatcherMemory
  {
  public:
    /** The size of one block, as the library hands them out. */
    static size_t GetBlockSize();

    /** A block of GetBlockSize() bytes. */
    static void* Take();

    /** Gives back a block that Take() gave this thread. */
    static void GiveBack(void* block) noexcept;

    /** How many blocks this thread keeps for its next matches. */
    static size_t CountKeptBlocks();

    /** Whether the plug-in's matches use these functions (false: the library's own table). */
    static bool IsInUse();
  };
}
