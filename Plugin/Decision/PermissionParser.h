/**
 * The table of permission rules: for an HTTP method and a request path, the
 * set of permission names of which the user must hold at least one. Rules are
 * tried in the order they were added and the first whose expression matches
 * the whole path wins.
 *
 * Each rule is filed under the first characters of the literal texts that its
 * matches must begin with (RegexPrefilter), so that a path tries only the rules
 * that can match it, still in table order; rules without such a text are tried
 * for every path.
 *
 * Filled by Add during start-up, on one thread, before the host calls any
 * callback; read-only afterwards, so Parse and GetKnownPermissions run on any
 * number of threads without a lock (each match keeps its state on the stack).
 */
#pragma once

#include "../Hierarchy/IAuthorizationParser.h"
#include "../../Framework/RegexPrefilter.h"
#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <boost/regex.hpp>

#include <cstdint>
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace VantiroPlugins
{
  class PermissionParser
  {
  public:
    /** One rule of the table, as added. */
    struct Rule
    {
      VantiroPluginHttpMethod method;
      boost::regex pattern;
      std::string expression;               // the source text of pattern
      std::set<std::string> permissions;
      std::string joinedPermissions;        // permissions, in order, joined by "|"
      Vantiro::RegexPrefilter prefilter;
    };

  private:

    /** The rules of one method, as positions in patterns_ in ascending (table) order. */
    struct MethodIndex
    {
      std::vector<size_t> general;   // may match any path
      std::vector<std::pair<uint32_t, std::vector<size_t> > > byPrefix;   // + general, by the first four bytes
                                                                          // (packed), sorted by them
    };

    std::vector<std::unique_ptr<Rule> > patterns_;
    MethodIndex indexes_[5];   // by method (GET 1 to DELETE 4)
    std::set<std::string> knownPermissions_;
    std::string dicomWebRoot_;

  public:
    /** The expression with its first DICOM_WEB_ROOT replaced by dicomWebRoot without its outer "/" (the expressions
     *  write the slashes themselves). */
    static std::string ExpandDicomWebRoot(const std::string& expression, const std::string& dicomWebRoot);

    /** dicomWebRoot replaces the placeholder DICOM_WEB_ROOT of the patterns (without its outer "/"). */
    explicit PermissionParser(const std::string& dicomWebRoot);

    PermissionParser(const PermissionParser&) = delete;
    PermissionParser& operator=(const PermissionParser&) = delete;

    /** permissions is the array of [method, pattern, permissions] rows; the keyword
     *  SINGLE_RESOURCE_PATTERNS expands into one rule per single-resource pattern of parser.
     *  A malformed row raises VantiroException; the rows added before it stay. */
    void Add(const Json::Value& permissions, const IAuthorizationParser& parser);

    /** One rule. method is case-insensitive ("get", "post", "put", "delete"), else ParameterOutOfRange;
     *  permissions are joined by "|". A pattern that is not a valid regular expression raises
     *  BadFileFormat naming the pattern. */
    void Add(const std::string& method, const std::string& pattern, const std::string& permissions);

    /** True on the first rule of method whose expression matches the whole uri; permissions and
     *  matchedPattern are written only then. match, when given, then holds the groups of the rule's
     *  expression (boost::regex_match's results); on false its content is unspecified. */
    bool Parse(std::set<std::string>& permissions,
               std::string& matchedPattern,
               VantiroPluginHttpMethod method,
               const std::string& uri,
               boost::smatch* match = nullptr) const;

    /** The same, giving the rule itself (owned by the parser, which outlives every request); null when none. */
    const Rule* FindRule(VantiroPluginHttpMethod method,
                         const std::string& uri,
                         boost::smatch* match = nullptr) const;

    /** Every non-empty permission name that an added rule mentions. */
    const std::set<std::string>& GetKnownPermissions() const { return knownPermissions_; }
  };
}
