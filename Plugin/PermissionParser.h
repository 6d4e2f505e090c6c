/**
 * The table of permission rules: for an HTTP method and a request path, the
 * set of permission names of which the user must hold at least one. Rules are
 * tried in the order they were added and the first whose expression matches
 * the whole path wins.
 *
 * Filled by Add during start-up, on one thread, before the host calls any
 * callback; read-only afterwards. Parse serialises on the table's own mutex;
 * GetKnownPermissions takes no lock, since the set no longer changes once the
 * host calls the plug-in.
 */
#pragma once

#include "IAuthorizationParser.h"
#include "../PluginWrapper/VantiroPluginInterface.h"

#include <boost/regex.hpp>
#include <boost/thread/mutex.hpp>
#include <json/value.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class PermissionParser
  {
  private:
    struct PermissionPattern
    {
      VantiroPluginHttpMethod method;
      boost::regex pattern;
      std::set<std::string> permissions;
    };

    mutable boost::mutex mutex_;
    std::vector<std::unique_ptr<PermissionPattern> > patterns_;
    std::set<std::string> knownPermissions_;
    std::string dicomWebRoot_;

  public:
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

    /** True on the first rule of method whose expression matches the whole uri; the outputs
     *  are written only then. */
    bool Parse(std::set<std::string>& permissions,
               std::string& matchedPattern,
               VantiroPluginHttpMethod method,
               const std::string& uri) const;

    /** Every non-empty permission name that an added rule mentions. */
    const std::set<std::string>& GetKnownPermissions() const { return knownPermissions_; }
  };
}
