/*
 * Decides from the method and path of an accepted request whether labels may have changed, and for
 * which resources. A path that names one resource marks that one, a less precise match marks them
 * all, and the parser is told before the shared layer.
 */
#include "LabelChangeListener.h"

#include "../SharedLayer/SharedLayer.h"
#include "../../Framework/Logging.h"
#include "../../Framework/Toolbox.h"

#include <vector>

namespace VantiroPlugins
{
  namespace
  {
    // Matches the exact lower-case plural only; level stays unset when this returns false.
    bool ConvertLevel(Vantiro::ResourceType& level, const std::string& word)
    {
      if (word == "patients")
      {
        level = Vantiro::ResourceType_Patient;
      }
      else if (word == "studies")
      {
        level = Vantiro::ResourceType_Study;
      }
      else if (word == "series")
      {
        level = Vantiro::ResourceType_Series;
      }
      else if (word == "instances")
      {
        level = Vantiro::ResourceType_Instance;
      }
      else
      {
        return false;
      }

      return true;
    }
  }


  void OnRequestLetThrough(const Authorizer& authorizer, VantiroPluginHttpMethod method,
                           const std::string& path) noexcept
  {
    if (method == VantiroPluginHttpMethod_Get ||
        authorizer.GetAuthorizationParser() == nullptr)
    {
      return;
    }

    try
    {
      std::vector<std::string> segments;
      // The leading slash gives an empty first segment: "/studies/abc/labels/x" becomes "",
      // "studies", "abc", "labels", "x", so the level is at index 1, the identifier at 2 and
      // "labels" at 3.
      Vantiro::Toolbox::TokenizeString(segments, path, '/');

      bool labels = false;
      for (const std::string& segment : segments)
      {
        labels = labels || (segment == "labels");
      }

      Vantiro::ResourceType level;
      IAuthorizationParser& parser = *authorizer.GetAuthorizationParser();
      SharedLayer* sharedLayer = authorizer.GetSharedLayer();

      // The size is tested first, since the indexes up to 3 are read after it.
      if (segments.size() >= 4 &&
          segments[0].empty() &&
          segments[3] == "labels" &&
          ConvertLevel(level, segments[1]) &&
          !segments[2].empty())
      {
        parser.NoteLabelChange(level, segments[2]);
        if (sharedLayer != nullptr)
        {
          sharedLayer->PublishLabelChange(level, segments[2]);
        }
      }
      else if (labels ||
               (method == VantiroPluginHttpMethod_Post &&
                (path == "/tools/bulk-modify" || path == "/tools/bulk-modify/")))
      {
        // Reached also when "labels" stands elsewhere in the path, or when the level is unknown or
        // the identifier empty: marking too much only costs extra reads, while marking too little
        // would leave stale labels in use.
        parser.NoteLabelChangeOfAll();
        if (sharedLayer != nullptr)
        {
          sharedLayer->PublishLabelChangeOfAll();
        }
      }
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");
    }
  }
}
