/*
 * Compares the names found in the configuration with fixed tables of known names and logs those
 * that match none, with the nearest known name when one is close enough. The tables at the top
 * feed the getters, which copy them once into static containers. The warning methods look for an
 * exact, case-sensitive match first and turn to the edit distance only for the names that fail it.
 * The search for members that resemble the section's name uses the same distance and limit, but
 * returns its findings instead of logging them.
 */
#include "ConfigurationWarnings.h"

#include "../../Framework/Logging.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace VantiroPlugins
{
  namespace
  {
    // Every member of the section "Authorization" that start-up reads, in
    // alphabetical order. A new option goes here as well (and into the
    // comments of Resources/DefaultConfiguration.json), otherwise start-up
    // warns that it is unknown.
    const char* const KNOWN_OPTIONS[] = {
      "BodyAddressedRoutes",
      "CheckedLevel",
      "DecisionLog",
      "DicomWebSearchRoot",
      "LabelsValidity",
      "Metrics",
      "OpenIdConnect",
      "Permissions",
      "Redis",
      "RefusedProfileDuration",
      "ResourceListingRoutes",
      "StandardConfigurations",
      "TokenGetArguments",
      "TokenHttpHeaders",
      "UncheckedFolders",
      "UncheckedLevels",
      "UncheckedResources",
      "WebService",
      "WebServiceCaBundle",
      "WebServiceClientCertificateFile",
      "WebServiceClientCertificateKeyFile",
      "WebServiceClientCertificateKeyPassword",
      "WebServiceFailFastDuration",
      "WebServiceIdentifier",
      "WebServiceMaxExchangesPerRequest",
      "WebServicePassword",
      "WebServiceRootUrl",
      "WebServiceSettingsRolesUrl",
      "WebServiceTimeout",
      "WebServiceTokenCreationBaseUrl",
      "WebServiceTokenDecoderUrl",
      "WebServiceTokenValidationUrl",
      "WebServiceUserProfileUrl",
      "WebServiceUsername",
    };

    // The members of the options that are objects themselves, each list sorted. A new
    // member of one of them goes here as well, otherwise start-up warns that it is unknown.
    const char* const DECISION_LOG_OPTIONS[] = { "Path", "QueueSize", "FingerprintSecret", "TrustedProxies",
                                                 "LogMonitoring", nullptr };
    // The closing nullptr is what ends the loop of GetKnownNestedOptions(): NestedOptions holds
    // only a pointer to the list, so its length is lost. A list without it would be read past its
    // end.
    const char* const METRICS_OPTIONS[] = { "Enabled", "HealthWindowSeconds", nullptr };
    const char* const REDIS_OPTIONS[] = { "CutOffSeconds", "KeyPrefix", "Password", "PreviousSecret", "Secret", "TimeoutMs",
                                          "Url", nullptr };

    // Ties an option that is an object to the nullptr-terminated list of its members.
    struct NestedOptions
    {
      const char* option;
      const char* const* members;
    };

    // A list of members has no effect until it has a row here, under the exact name of its option
    // in the section.
    const NestedOptions NESTED_OPTIONS[] = {
      { "DecisionLog", DECISION_LOG_OPTIONS },
      { "Metrics", METRICS_OPTIONS },
      { "Redis", REDIS_OPTIONS },
    };

    // Applied by Plugin.cpp, in this order.
    const char* const KNOWN_STANDARD_CONFIGURATIONS[] = {
      "kelmar-web-viewer",
      "quarl-webviewer",
      "vantiro-explorer-2",
      "vuma",
    };

    // Names this far apart or closer are taken for a slip of the keyboard.
    size_t GetMaximumDistance(const std::string& name)
    {
      // A quarter of the length, held between 1 and 3: 5 letters allow 1 edit, 8 allow 2, and 12
      // or more allow 3. Short names get little room, as a few edits would turn them into an
      // unrelated name.
      return std::max<size_t>(1, std::min<size_t>(3, name.size() / 4));
    }

    std::string Quote(const std::string& text)
    {
      return "\"" + text + "\"";
    }

    // Joins the names as in a sentence: a, b and c give "a", "b" and "c". One name stands alone,
    // and an empty list gives an empty string.
    std::string QuoteAll(const std::vector<std::string>& names)
    {
      std::string result;
      for (size_t i = 0; i < names.size(); i++)
      {
        // The separator goes before each name but the first, and " and " only before the last one.
        if (i > 0)
        {
          result += (i + 1 == names.size() ? " and " : ", ");
        }
        result += Quote(names[i]);
      }
      return result;
    }

    // The end of a warning, with its own leading comma, so that callers append it directly. It is
    // empty when no known name is close, which WarnUnknownNames() relies on to choose its other
    // ending.
    std::string Suggestion(const std::string& name, const std::vector<std::string>& known)
    {
      const std::string closest = ConfigurationWarnings::FindClosestName(name, known);
      return (closest.empty() ? std::string() : ", did you mean " + Quote(closest) + "?");
    }
  }


  const std::vector<std::string>& ConfigurationWarnings::GetKnownOptions()
  {
    // Built at the first call and kept until the process ends, so the reference returned stays
    // valid.
    static const std::vector<std::string> options(std::begin(KNOWN_OPTIONS), std::end(KNOWN_OPTIONS));
    return options;
  }


  const std::vector<std::string>& ConfigurationWarnings::GetKnownStandardConfigurations()
  {
    static const std::vector<std::string> names(std::begin(KNOWN_STANDARD_CONFIGURATIONS),
                                                std::end(KNOWN_STANDARD_CONFIGURATIONS));
    return names;
  }


  // Fills the table row by row: after row i, previous[j] is the cost of turning the first i
  // letters of a into the first j letters of b. For "ab" and "b" the rows are 0 1, then 1 1, then
  // 2 1, and the answer is 1.
  size_t ConfigurationWarnings::GetEditDistance(const std::string& a, const std::string& b)
  {
    // One row of the classic table at a time.
    std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
    // Row zero: an empty prefix of a becomes j letters of b through j insertions.
    for (size_t j = 0; j <= b.size(); j++)
    {
      previous[j] = j;
    }

    for (size_t i = 1; i <= a.size(); i++)
    {
      // Column zero: i letters become the empty string through i deletions.
      current[0] = i;
      for (size_t j = 1; j <= b.size(); j++)
      {
        // The cast is needed because tolower() is undefined for negative values, which a plain
        // char above 127 can be.
        const bool same = (std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                           std::tolower(static_cast<unsigned char>(b[j - 1])));
        // In order: delete a letter of a, insert a letter of b, or go on from both shorter
        // prefixes, which is free if the letters match and costs 1 if not.
        current[j] = std::min({ previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1) });
      }
      previous.swap(current);
    }

    // The swap left the last finished row in previous, not in current. With an empty a the loop
    // never ran, and row zero gives the length of b.
    return previous[b.size()];
  }


  std::string ConfigurationWarnings::FindClosestName(const std::string& name, const std::vector<std::string>& known)
  {
    // This test respects case while the distance does not: "redis" is therefore not known, yet
    // lies at distance 0 from "Redis" and gets it as its suggestion.
    if (std::find(known.begin(), known.end(), name) != known.end())
    {
      return "";
    }

    std::string closest;
    // One above the limit, so that the strict comparison below accepts a distance equal to the
    // limit and keeps the first of equally close names. "Metrcs" has 6 letters and a limit of 1:
    // best starts at 2, and "Metrics" at distance 1 is taken.
    size_t best = GetMaximumDistance(name) + 1;

    for (const std::string& candidate : known)
    {
      const size_t distance = GetEditDistance(name, candidate);
      if (distance < best)
      {
        best = distance;
        closest = candidate;
      }
    }

    return closest;
  }


  void ConfigurationWarnings::WarnUnknownOptions(const Json::Value& section, const std::string& sectionName)
  {
    // getMemberNames() may only be called on an object or null, so other types leave here without
    // a warning.
    if (!section.isObject())
    {
      return;
    }

    const std::vector<std::string>& known = GetKnownOptions();

    for (const std::string& member : section.getMemberNames())
    {
      if (std::find(known.begin(), known.end(), member) == known.end())
      {
        LOG(WARNING) << "Authorization plugin: the option " << Quote(member) << " of the section "
                     << Quote(sectionName) << " is unknown and ignored" << Suggestion(member, known);
      }
    }
  }


  const std::map<std::string, std::vector<std::string>>& ConfigurationWarnings::GetKnownNestedOptions()
  {
    // The lambda fills the map once, at the first call; later calls return the same map.
    static const std::map<std::string, std::vector<std::string>> nested = []()
    {
      std::map<std::string, std::vector<std::string>> result;
      for (const NestedOptions& option : NESTED_OPTIONS)
      {
        std::vector<std::string>& members = result[option.option];
        for (const char* const* member = option.members; *member != nullptr; member++)
        {
          members.push_back(*member);
        }
      }
      return result;
    }();
    return nested;
  }


  void ConfigurationWarnings::WarnUnknownNestedOptions(const Json::Value& section, const std::string& sectionName)
  {
    if (!section.isObject())
    {
      return;
    }

    // Goes through the known objects, not through the members of section: an unknown option at
    // this level is the business of WarnUnknownOptions().
    for (const auto& option : GetKnownNestedOptions())
    {
      // The lookup on a const value yields null for an absent member and adds nothing to section.
      const Json::Value& value = section[option.first];
      if (!value.isObject())
      {
        continue;  // absent, or refused by the reader of the option
      }

      for (const std::string& member : value.getMemberNames())
      {
        if (std::find(option.second.begin(), option.second.end(), member) == option.second.end())
        {
          LOG(WARNING) << "Authorization plugin: the option " << Quote(member) << " of "
                       << Quote(sectionName + "." + option.first) << " is unknown and ignored"
                       << Suggestion(member, option.second);
        }
      }
    }
  }


  void ConfigurationWarnings::WarnUnknownMembers(const Json::Value& option, const std::string& optionPath,
                                                 const std::vector<std::string>& known)
  {
    // Same guard as for the section: the names of a value that is not an object cannot be listed.
    if (!option.isObject())
    {
      return;
    }

    for (const std::string& member : option.getMemberNames())
    {
      if (std::find(known.begin(), known.end(), member) == known.end())
      {
        LOG(WARNING) << "Authorization plugin: the option " << Quote(member) << " of "
                     << Quote(optionPath) << " is unknown and ignored" << Suggestion(member, known);
      }
    }
  }


  void ConfigurationWarnings::WarnUnknownNames(const std::string& option,
                                               const std::set<std::string>& names,
                                               const std::vector<std::string>& known)
  {
    for (const std::string& name : names)
    {
      if (std::find(known.begin(), known.end(), name) == known.end())
      {
        // Computed before logging since it decides the ending: a close name is suggested alone,
        // otherwise the whole list of known entries is printed.
        const std::string suggestion = Suggestion(name, known);
        LOG(WARNING) << "Authorization plugin: the entry " << Quote(name) << " of " << Quote(option)
                     << " is unknown and ignored"
                     << (suggestion.empty() ? "; the known entries are " + QuoteAll(known) : suggestion);
      }
    }
  }


  void ConfigurationWarnings::WarnFoldersCoveringEveryPath(const std::list<std::string>& folders)
  {
    // Every URI begins with "/", and the filter serves a GET whose URI begins with a folder.
    for (const std::string& folder : folders)
    {
      // Only these two entries are a prefix of every URI; a longer one such as "/app/" covers just
      // its own part and is not reported.
      if (folder.empty() || folder == "/")
      {
        LOG(WARNING) << "Authorization plugin: the entry " << Quote(folder) << " of \"UncheckedFolders\" "
                     << "covers every path: every GET request is served without any check";
      }
    }
  }


  std::vector<std::string> ConfigurationWarnings::FindSectionLookAlikes(const Json::Value& configuration,
                                                                       const std::string& sectionName)
  {
    std::vector<std::string> result;
    if (!configuration.isObject())
    {
      return result;
    }

    // Taken from the expected name, so the limit is the same for all members: "Authorization" has
    // 13 letters and allows 3 edits.
    const size_t maximum = GetMaximumDistance(sectionName);
    for (const std::string& member : configuration.getMemberNames())
    {
      // The exact name is left out, but one that differs only in case, at distance 0, is reported.
      if (member != sectionName &&
          GetEditDistance(member, sectionName) <= maximum)
      {
        result.push_back(member);
      }
    }

    return result;
  }


  // Only logs; the caller still has to deal with the value.
  void ConfigurationWarnings::ReportInvalidAccessLevel(const std::string& optionPath, const std::string& value)
  {
    LOG(ERROR) << "Authorization plugin: the option " << Quote(optionPath) << " holds the invalid access level "
               << Quote(value) << "; the accepted values are \"patient\", \"study\", \"series\", \"instance\" "
               << "and \"system\", in any case (\"patients\", \"studies\" and \"instances\" too)";
  }
}
