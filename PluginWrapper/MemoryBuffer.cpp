/*
 * A request takes three steps: the old buffer is freed, the host fills buffer_ with its answer,
 * and CheckHttp turns the host's code into true, false or an exception. Non-null data means that
 * the object still owes the host a Free, and both Clear and the destructor rely on that.
 */
#include "MemoryBuffer.h"

#include "HostRestApi.h"
#include "PluginContext.h"
#include "../Framework/VantiroException.h"

#include <limits>

namespace VantiroPlugins
{
  MemoryBuffer::MemoryBuffer(IRestCallObserver* observer) :
    observer_(observer)
  {
    buffer_.data = nullptr;
    buffer_.size = 0;
  }


  MemoryBuffer::~MemoryBuffer()
  {
    // Without a host context the bytes cannot be given back; never throw from here.
    if (buffer_.data != nullptr &&
        HasGlobalContext())
    {
      GetGlobalContext()->Free(buffer_.data);
    }
  }


  // Resetting both fields after Free keeps the destructor or a second Clear from freeing the same
  // block again.
  void MemoryBuffer::Clear()
  {
    if (buffer_.data != nullptr)
    {
      GetGlobalContext()->Free(buffer_.data);
      buffer_.data = nullptr;
      buffer_.size = 0;
    }
  }


  bool MemoryBuffer::CheckHttp(VantiroPluginErrorCode code)
  {
    if (code == VantiroPluginErrorCode_Success)
    {
      return true;
    }

    // On failure the host has not handed anything over.
    buffer_.data = nullptr;
    buffer_.size = 0;

    if (code == VantiroPluginErrorCode_InexistentItem ||
        code == VantiroPluginErrorCode_UnknownResource)
    {
      return false;
    }
    else
    {
      // The code keeps its number inside the exception, so ProtectCall can hand the same value
      // back to the host.
      throw Vantiro::VantiroException(static_cast<Vantiro::ErrorCode>(code));
    }
  }


  bool MemoryBuffer::RestApiGet(const std::string& uri)
  {
    // The host writes over buffer_, so the bytes of an earlier answer must be freed first or they
    // would leak.
    Clear();

    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginRestApiGet params;
    params.target = &buffer_;
    params.uri = uri.c_str();

    const VantiroPluginErrorCode code = context->InvokeService(context, HostService_RestApiGet, &params);
    // The report comes before CheckHttp, which may raise, so the observer hears of failed calls
    // too.
    if (observer_ != nullptr)
    {
      observer_->OnRestCall(IRestCallObserver::RestCall_Get, code);
    }
    return CheckHttp(code);
  }


  bool MemoryBuffer::RestApiPost(const std::string& uri, const void* body, size_t bodySize)
  {
    Clear();

    VantiroPluginContext* context = GetGlobalContext();

    // bodySize is narrowed to 32 bits below. A larger body raises before the host is called, with
    // the buffer already empty and nothing reported.
    if (bodySize > std::numeric_limits<uint32_t>::max())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NotEnoughMemory);
    }

    VantiroPluginRestApiPost params;
    params.target = &buffer_;
    params.uri = uri.c_str();
    params.body = body;
    params.bodySize = static_cast<uint32_t>(bodySize);

    const VantiroPluginErrorCode code = context->InvokeService(context, HostService_RestApiPost, &params);
    if (observer_ != nullptr)
    {
      observer_->OnRestCall(IRestCallObserver::RestCall_Post, code);
    }
    return CheckHttp(code);
  }


  void MemoryBuffer::ToJson(Json::Value& target) const
  {
    if (buffer_.data == nullptr ||
        buffer_.size == 0)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    if (!ReadJson(target, buffer_.data, buffer_.size))
    {
      LogError("Cannot convert some memory buffer to JSON");
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat);
    }
  }
}
