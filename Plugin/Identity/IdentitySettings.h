/**
 * The option "OpenIdConnect" of the section: the providers whose tokens the
 * plug-in verifies itself, where their tokens are carried in a request, the
 * largest token and provider document accepted, and how many verified tokens
 * are kept.
 *
 * A plain value, read once at start-up and read-only afterwards.
 */
#pragma once

#include "ProviderSettings.h"

#include "../Request/Token.h"

#include <json/value.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class IdentitySettings
  {
  public:
    std::vector<ProviderSettings> providers;
    std::set<Token> carriers;              // default: the header "Authorization"
    size_t maximumTokenSize = 16384;       // bytes
    uint64_t maximumDocumentSize = 1024 * 1024;   // bytes of a metadata, key set or introspection answer
    size_t verifiedTokensCacheSize = 10000;

    bool IsEnabled() const { return !providers.empty(); }

    /** Reads the option (path names it in the errors); raises BadFileFormat when it is not an
     *  object with at least one provider, or when two providers share an issuer. */
    static IdentitySettings Read(const Json::Value& option, const std::string& path);

    /** The option names that Read() knows at the top of the option, sorted. */
    static const std::vector<std::string>& GetKnownOptions();
  };
}
