#include "DecisionRecord.h"

#include <ctime>
#include <cstdio>

namespace VantiroPlugins
{
  const char* DecisionReasonToString(DecisionReason reason)
  {
    switch (reason)
    {
      case DecisionReason_DotSegment:
        return "dot_segment";
      case DecisionReason_UncheckedPath:
        return "unchecked_path";
      case DecisionReason_NoRule:
        return "no_rule";
      case DecisionReason_AnonymousPermission:
        return "anonymous_permission";
      case DecisionReason_UserPermission:
        return "user_permission";
      case DecisionReason_Labels:
        return "labels";
      case DecisionReason_ListOfResources:
        return "list_of_resources";
      case DecisionReason_ResourceTokens:
        return "resource_tokens";
      case DecisionReason_UnparsedUri:
        return "unparsed_uri";
      case DecisionReason_Error:
        return "error";
      default:
        return "none";
    }
  }


  Json::Value DecisionRecord::GetWho() const
  {
    if (hasUser)
    {
      return user;
    }
    else if (!tokensLookedAt)
    {
      return Json::nullValue;
    }
    else if (hasTokens)
    {
      return "resource token";
    }
    else
    {
      return "anonymous";
    }
  }


  void DecisionRecord::ToJson(Json::Value& target) const
  {
    static const char* const METHODS[] = { "?", "GET", "POST", "PUT", "DELETE" };

    target = Json::objectValue;
    target["time"] = FormatTime(time);
    target["request"] = Json::UInt64(number);
    target["kind"] = isRoute ? "route" : "filter";
    target["method"] = (method >= 1 && method <= 4) ? METHODS[method] : METHODS[0];
    target["uri"] = uri;
    target["client"] = client.empty() ? Json::Value(Json::nullValue) : Json::Value(client);
    target["user"] = GetWho();

    Json::Value& list = target["resources"];
    list = Json::arrayValue;
    for (const Resource& resource : resources)
    {
      Json::Value item;
      item["level"] = resource.level;
      if (resource.level == "system")
      {
        item["uri"] = resource.vantiroId;
      }
      else
      {
        item["vantiro-id"] = resource.vantiroId;
        item["dicom-uid"] = resource.dicomUid;
      }
      list.append(item);
    }

    target["decision"] = decision;
    target["reason"] = isRoute && reason == DecisionReason_None ? "route" : DecisionReasonToString(reason);

    if (hasRule)
    {
      target["rule"]["pattern"] = rulePattern;
      target["rule"]["permissions"] = rulePermissions;
    }

    Json::Value& tests = target["steps"];
    tests = Json::arrayValue;
    for (const std::string& step : steps)
    {
      tests.append(step);
    }

    if (!error.empty())
    {
      target["error"] = error;
    }
  }


  std::string DecisionRecord::FormatTime(std::chrono::system_clock::time_point time)
  {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    long remainder = static_cast<long>(milliseconds % 1000);
    if (remainder < 0)
    {
      seconds -= 1;
      remainder += 1000;
    }

    std::tm utc;
    if (gmtime_r(&seconds, &utc) == nullptr)
    {
      return "";
    }

    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, remainder);
    return text;
  }
}
