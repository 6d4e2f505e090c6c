/*
 * Keeps one text buffer and hands it back through the Free of the global host context. Assign goes
 * through Clear, so replacing a text releases the former one, and ToJsonWithoutComments parses the
 * text held while ownership stays here.
 */
#include "VantiroString.h"

#include "HostRestApi.h"
#include "PluginContext.h"
#include "../Framework/VantiroException.h"

namespace VantiroPlugins
{
  VantiroString::VantiroString() :
    str_(nullptr)
  {
  }


  VantiroString::~VantiroString()
  {
    // Without a host context the text cannot be given back; never throw from here.
    if (str_ != nullptr &&
        HasGlobalContext())
    {
      GetGlobalContext()->Free(str_);
    }
  }


  void VantiroString::Assign(char* text)
  {
    Clear();
    str_ = text;
  }


  void VantiroString::Clear()
  {
    if (str_ != nullptr)
    {
      GetGlobalContext()->Free(str_);
      // Forgetting the pointer keeps a later Clear or the destructor from freeing the same buffer
      // twice.
      str_ = nullptr;
    }
  }


  void VantiroString::ToJsonWithoutComments(Json::Value& target) const
  {
    if (str_ == nullptr)
    {
      LogError("Cannot convert an empty memory buffer to JSON");
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    if (!ReadJsonWithoutComments(target, str_))
    {
      LogError("Cannot convert some memory buffer to JSON");
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat);
    }
  }
}
