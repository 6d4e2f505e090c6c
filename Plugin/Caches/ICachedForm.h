/**
 * What a reader of a cached text made of it (for example a parsed profile),
 * kept with the value (CachedValue) so that later readers need not read the
 * text again. Immutable once made; read from many threads at once.
 */
#pragma once

namespace VantiroPlugins
{
  class ICachedForm
  {
  public:
    virtual ~ICachedForm() {}
  };
}
