/*
 * Turns a deletion reported by the host into an invalidation in the running Authorizer's parser,
 * then passes it on to the shared layer when there is one. Another type of change, no running
 * Authorizer, no parser, a null identifier or a resource type without a counterpart leaves
 * everything as it was.
 */
#include "ChangeListener.h"

#include "../Decision/Authorizer.h"
#include "../SharedLayer/SharedLayer.h"
#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

#include <stdexcept>

namespace VantiroPlugins
{
  namespace
  {
    // Sets level only when it returns true; after false the variable is untouched, so a caller
    // must not read it.
    bool ConvertResourceType(Vantiro::ResourceType& level, VantiroPluginResourceType resourceType)
    {
      switch (resourceType)
      {
        case VantiroPluginResourceType_Patient:
          level = Vantiro::ResourceType_Patient;
          return true;
        case VantiroPluginResourceType_Study:
          level = Vantiro::ResourceType_Study;
          return true;
        case VantiroPluginResourceType_Series:
          level = Vantiro::ResourceType_Series;
          return true;
        case VantiroPluginResourceType_Instance:
          level = Vantiro::ResourceType_Instance;
          return true;
        default:
          return false;
      }
    }
  }


  VantiroPluginErrorCode OnChangeCallback(VantiroPluginChangeType changeType,
                                          VantiroPluginResourceType resourceType,
                                          const char* resourceId) noexcept
  {
    try
    {
      Vantiro::ResourceType level;
      const Authorizer* authorizer = Authorizer::GetRunning();

      // The order of the tests matters: each pointer is checked before it is used, and the
      // conversion comes last, so level is set whenever the body runs.
      if (changeType == VantiroPluginChangeType_Deleted &&
          authorizer != nullptr &&
          authorizer->GetAuthorizationParser() != nullptr &&
          resourceId != nullptr &&
          ConvertResourceType(level, resourceType))
      {
        // The local entries go first, so an exception from the publication leaves this server
        // already invalidated.
        authorizer->GetAuthorizationParser()->Invalidate(level, resourceId);

        if (authorizer->GetSharedLayer() != nullptr)
        {
          authorizer->GetSharedLayer()->PublishDeletion(level, resourceId);  // to the other servers
        }
      }
    }
    catch (Vantiro::VantiroException& e)
    {
      LOG_ERROR_NO_THROW(e.What());
    }
    catch (std::runtime_error& e)
    {
      LOG_ERROR_NO_THROW(e.what());
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");
    }

    return VantiroPluginErrorCode_Success;
  }
}
