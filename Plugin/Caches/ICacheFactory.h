/**
 * Creates the caches of the plug-in. Used during start-up only; no cache
 * keeps a reference to its factory.
 */
#pragma once

#include "ICache.h"

#include <memory>

namespace VantiroPlugins
{
  class ICacheFactory
  {
  public:
    virtual ~ICacheFactory() {}

    /** A new cache owned by the caller. */
    virtual std::unique_ptr<ICache> Create() = 0;

    /** The same, for a cache that the metrics show under name (a static text). */
    virtual std::unique_ptr<ICache> CreateNamed(const char* name)
    {
      return Create();
    }
  };
}
