/**
 * Owner of one buffer that the host allocated; released with the host's Free
 * when it goes out of scope. Neither copied nor shared: one per operation.
 * Each REST call is reported to the observer it was given, if any (which
 * must outlive it).
 */
#pragma once

#include "IRestCallObserver.h"
#include "VantiroPluginInterface.h"

#include <json/value.h>

#include <string>

namespace VantiroPlugins
{
  class MemoryBuffer
  {
  private:
    VantiroPluginMemoryBuffer buffer_;
    IRestCallObserver* observer_;

    bool CheckHttp(VantiroPluginErrorCode code);

  public:
    explicit MemoryBuffer(IRestCallObserver* observer = nullptr);
    ~MemoryBuffer();

    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;

    void Clear();

    const void* GetData() const { return buffer_.data; }
    uint32_t GetSize() const { return buffer_.size; }

    /** GET on the host's built-in REST API; false for "not found" (7 or 17), other errors raise. */
    bool RestApiGet(const std::string& uri);

    /** POST on the host's built-in REST API; same results as RestApiGet. */
    bool RestApiPost(const std::string& uri, const void* body, size_t bodySize);

    /** Empty buffer raises InternalError; unparsable bytes raise BadFileFormat. */
    void ToJson(Json::Value& target) const;
  };
}
