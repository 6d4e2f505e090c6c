/**
 * The paths of the label-filtered search routes below their root: "studies",
 * "studies/{study}/series", "series", "studies/{study}/series/{series}/instances",
 * "studies/{study}/instances" and "instances" (a trailing "/" accepted). Parse()
 * tells which search a path asks for; the Authorizer uses it to judge the
 * routes, the route callback to answer them. A plain value.
 */
#pragma once

#include <string>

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

    /** The expression of the host's REST callback for the routes below root. */
    static std::string GetRouteExpression(const std::string& root);
  };
}
