#include "RegexMatcherMemory.h"

#include <boost/regex.hpp>
#include <boost/version.hpp>

#include <new>

// The library's matcher calls get_mem_block/put_mem_block from the compiled library up to 1.75;
// later releases are header-only and keep their blocks by other means. Only an optimised build
// holds the matcher in the plug-in's own code (inlined from the headers); without optimisation
// the matches run in the library's own instances of it, which use the library's table.
#if defined(BOOST_REGEX_NON_RECURSIVE) && BOOST_VERSION < 107600 && defined(__OPTIMIZE__)
#  define VANTIRO_REGEX_MATCHER_MEMORY 1
#else
#  define VANTIRO_REGEX_MATCHER_MEMORY 0
#endif

namespace Vantiro
{
  namespace
  {
    const size_t KEPT_BLOCKS = 4;

#if VANTIRO_REGEX_MATCHER_MEMORY
    const size_t BLOCK_SIZE = BOOST_REGEX_BLOCKSIZE;
#else
    const size_t BLOCK_SIZE = 4096;
#endif

    struct KeptBlocks
    {
      void* blocks[KEPT_BLOCKS] = {};
      size_t count = 0;

      KeptBlocks() = default;
      KeptBlocks(const KeptBlocks&) = delete;
      KeptBlocks& operator=(const KeptBlocks&) = delete;

      ~KeptBlocks()
      {
        for (size_t i = 0; i < count; i++)
        {
          ::operator delete(blocks[i]);
        }
      }
    };

    KeptBlocks& GetKeptBlocks()
    {
      thread_local KeptBlocks kept;
      return kept;
    }
  }


  size_t RegexMatcherMemory::GetBlockSize()
  {
    return BLOCK_SIZE;
  }


  void* RegexMatcherMemory::Take()
  {
    KeptBlocks& kept = GetKeptBlocks();
    if (kept.count > 0)
    {
      kept.count--;
      return kept.blocks[kept.count];
    }

    return ::operator new(BLOCK_SIZE);
  }


  void RegexMatcherMemory::GiveBack(void* block) noexcept
  {
    if (block == nullptr)
    {
      return;
    }

    KeptBlocks& kept = GetKeptBlocks();
    if (kept.count < KEPT_BLOCKS)
    {
      kept.blocks[kept.count] = block;
      kept.count++;
    }
    else
    {
      ::operator delete(block);
    }
  }


  size_t RegexMatcherMemory::CountKeptBlocks()
  {
    return GetKeptBlocks().count;
  }


  bool RegexMatcherMemory::IsInUse()
  {
    return VANTIRO_REGEX_MATCHER_MEMORY != 0;
  }
}


#if VANTIRO_REGEX_MATCHER_MEMORY
namespace boost
{
  namespace BOOST_REGEX_DETAIL_NS
  {
    // Hidden in the plug-in (its symbols are not exported): the matches instantiated in the
    // plug-in's code call these, the library's own code keeps calling its own.
    void* BOOST_REGEX_CALL get_mem_block()
    {
      return Vantiro::RegexMatcherMemory::Take();
    }

    void BOOST_REGEX_CALL put_mem_block(void* block)
    {
      Vantiro::RegexMatcherMemory::GiveBack(block);
    }
  }
}
#endif
