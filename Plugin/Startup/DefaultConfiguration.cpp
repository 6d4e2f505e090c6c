/*
 * Supplies the embedded default section and the recursive merge that lays another JSON object over
 * it.
 */
#include "DefaultConfiguration.h"

#include "../../Framework/EmbeddedResources.h"
#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"

#include <string>

namespace VantiroPlugins
{
  void ReadDefaultAuthorizationSection(Json::Value& target)
  {
    std::string text;
    Vantiro::EmbeddedResources::GetFileResource(text, Vantiro::EmbeddedResources::DefaultConfiguration);

    Json::Value defaults;
    if (!ReadJsonWithoutComments(defaults, text) ||
        !defaults.isObject())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }

    // If the member were absent, target would become null, and MergeJson() would then merge
    // nothing into it.
    target = defaults["Authorization"];
  }


  void MergeJson(Json::Value& target, const Json::Value& source)
  {
    if (!target.isObject() ||
        !source.isObject())
    {
      return;
    }

    const Json::Value::Members names = source.getMemberNames();
    for (const std::string& name : names)
    {
      const Json::Value& sourceMember = source[name];
      // find() returns nullptr for an absent name, where operator[] would insert a null member.
      const Json::Value* targetMember = target.find(name.data(), name.data() + name.size());

      if (targetMember == nullptr ||
          !targetMember->isObject() ||
          !sourceMember.isObject())
      {
        target[name] = sourceMember;  // a null member is not an object either
      }
      else
      {
        // Only two objects are merged member by member: { "A": 1, "B": 2 } overlaid with { "B": 3
        // } gives A 1 and B 3.
        MergeJson(target[name], sourceMember);
      }
    }
  }
}
