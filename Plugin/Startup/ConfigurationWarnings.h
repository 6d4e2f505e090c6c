/**
 * Start-up warnings about configuration mistakes that would otherwise change
 * what is protected without a word: unknown options and names, also inside
 * the options that are objects (with the known name they resemble),
 * unchecked folders that cover every path, an invalid access level; and the
 * members that resemble the section's name. They only log (WARNING, ERROR
 * for the access level); PluginOptions decides what refuses the start-up.
 *
 * The lists of the options of the section and of their members live in
 * ConfigurationWarnings.cpp: a new option is added there too. Stateless;
 * start-up calls it on one thread.
 */
#pragma once

#include <json/value.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class ConfigurationWarnings
  {
  public:
    /** Every member of the section "Authorization" that the plug-in reads, sorted. */
    static const std::vector<std::string>& GetKnownOptions();

    /** The entries of "StandardConfigurations" that the plug-in knows. */
    static const std::vector<std::string>& GetKnownStandardConfigurations();

    /** Edit distance (insertions, deletions, substitutions), letters compared without case. */
    static size_t GetEditDistance(const std::string& a, const std::string& b);

    /** The known name that name most resembles, or "" when none is close (the first
     *  of equally close names wins). A name that is known itself is not close to it. */
    static std::string FindClosestName(const std::string& name, const std::vector<std::string>& known);

    /** One WARNING per member of section that GetKnownOptions() does not hold. */
    static void WarnUnknownOptions(const Json::Value& section, const std::string& sectionName);

    /** One WARNING per member of an object option (optionPath names it) that known does not hold:
     *  "OpenIdConnect" and each of its providers (IdentitySettings, ProviderSettings). */
    static void WarnUnknownMembers(const Json::Value& option, const std::string& optionPath,
                                   const std::vector<std::string>& known);

    /** One WARNING per name of the option that is not among the known ones. */
    static void WarnUnknownNames(const std::string& option,
                                 const std::set<std::string>& names,
                                 const std::vector<std::string>& known);

    /** One WARNING per unchecked folder that every path begins with. */
    static void WarnFoldersCoveringEveryPath(const std::list<std::string>& folders);

    /** The members of the options that are objects ("Redis", "Metrics", ...), each list sorted. */
    static const std::map<std::string, std::vector<std::string>>& GetKnownNestedOptions();

    /** One WARNING per member of an object option of section that GetKnownNestedOptions() does not hold. */
    static void WarnUnknownNestedOptions(const Json::Value& section, const std::string& sectionName);

    /** The members of configuration, other than sectionName, that resemble sectionName. */
    static std::vector<std::string> FindSectionLookAlikes(const Json::Value& configuration,
                                                          const std::string& sectionName);

    /** ERROR naming the option (its full path) that holds an invalid access level,
     *  and the accepted values. */
    static void ReportInvalidAccessLevel(const std::string& optionPath, const std::string& value);
  };
}
