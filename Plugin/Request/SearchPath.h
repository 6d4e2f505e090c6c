/**
 * The paths of the label-filtered search routes below their root: "studies",
 * "studies/{study}/series", "series", "studies/{study}/series/{series}/instances",
 * "studies/{study}/instances" and "instances". Parse()
 * tells which search a path asks for; the Authorizer uses it to judge the
 * routes, the route callback to answer them. A plain value.
 */
#pragma once

#include <string>
#include <vector>

namespace VantiroPlugins
{
  class SearchPath
  {
  public:
    enum Level
    {
      Level_Study = 1,
      Level_Series = 2,
      Level_Instance = 3
    };

    Level level = Level_Study;
    std::string studyInstanceUid;    // empty: every study
    std::string seriesInstanceUid;   // empty: every series (of the study when one is given)
    std::string remainder;           // the path below the root, as given

    /** The root as configured, with one "/" at each end; empty stays empty (off). */
    static std::string NormalizeRoot(const std::string& root);

    /** Whether path is one of the routes below root (NormalizeRoot's form, not empty). */
    static bool Parse(SearchPath& target, const std::string& root, const std::string& path);

    /** One expression that matches every route below root (a permission rule's). */
    static std::string GetRouteExpression(const std::string& root);

    /** The expressions of the host's REST callbacks, one per route below root. */
    static std::vector<std::string> GetRouteExpressions(const std::string& root);
  };
}
