/**
 * The headers and GET arguments of one request, read in place from the
 * arrays that the host passes (to the filter callback or in a REST request):
 * nothing is copied, so a view lives no longer than the call that made it.
 * Header names match without case, GET argument names exactly; on a name
 * given more than once the last occurrence wins; an empty name never matches.
 * A view is read-only and used by the thread that made it.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class HttpRequestView
  {
  private:
    uint32_t headersCount_;
    const char* const* headersKeys_;
    const char* const* headersValues_;
    uint32_t getArgumentsCount_;
    const char* const* getArgumentsKeys_;
    const char* const* getArgumentsValues_;

  public:
    HttpRequestView(uint32_t headersCount,
                    const char* const* headersKeys,
                    const char* const* headersValues,
                    uint32_t getArgumentsCount,
                    const char* const* getArgumentsKeys,
                    const char* const* getArgumentsValues);

    explicit HttpRequestView(const VantiroPluginHttpRequest& request);

    /** Raises NullPointer when an array that has entries, or one of its keys or values, is missing. */
    void CheckArrays() const;

    /** On a miss value is untouched; missing entries never match. */
    bool LookupHeader(std::string& value, const std::string& name) const;
    bool LookupGetArgument(std::string& value, const std::string& name) const;

    /** The same, giving the value in place (the host's text); null on a miss. */
    const char* FindHeader(const std::string& name) const;
    const char* FindGetArgument(const std::string& name) const;

    uint32_t GetHeadersCount() const { return headersCount_; }
    const char* const* GetHeadersKeys() const { return headersKeys_; }
    const char* const* GetHeadersValues() const { return headersValues_; }

    uint32_t GetArgumentsCount() const { return getArgumentsCount_; }
    const char* const* GetArgumentsKeys() const { return getArgumentsKeys_; }
    const char* const* GetArgumentsValues() const { return getArgumentsValues_; }
  };
}
