/*
 * Recognizes the search routes below a configured root and builds the regular expressions that
 * match them. NormalizeRoot has to run first, because the other methods join the route directly
 * onto the root and need its closing slash. Parse strips the root, splits the rest at slashes and
 * compares the segments with six fixed shapes. Those shapes are spelled out in Parse and in both
 * expression builders, so a change to one must be made in all three.
 */
#include "SearchPath.h"

#include <vector>

namespace VantiroPlugins
{
  namespace
  {
    // Empty pieces are kept: "studies//series" gives three segments, which lets Parse refuse
    // doubled and trailing slashes.
    std::vector<std::string> SplitSegments(const std::string& path)
    {
      std::vector<std::string> segments;
      size_t start = 0;
      // The bound is inclusive so that "studies/", where start ends up equal to the size, still
      // yields its empty last segment.
      while (start <= path.size())
      {
        const size_t slash = path.find('/', start);
        const size_t end = (slash == std::string::npos ? path.size() : slash);
        segments.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
        {
          break;
        }
        start = slash + 1;
      }

      return segments;
    }

    std::string EscapeForRegex(const std::string& text)
    {
      std::string result;
      for (char c : text)
      {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
        {
          result += '\\';
        }
        result += c;
      }
      return result;
    }
  }


  std::string SearchPath::NormalizeRoot(const std::string& root)
  {
    if (root.empty())
    {
      return root;
    }

    std::string result = root;
    // For "/" the first and last character are the same, so nothing is added; "auth" becomes
    // "/auth/".
    if (result.front() != '/')
    {
      result.insert(result.begin(), '/');
    }
    if (result.back() != '/')
    {
      result.push_back('/');
    }
    return result;
  }


  bool SearchPath::Parse(SearchPath& target, const std::string& root, const std::string& path)
  {
    if (root.empty() ||
        path.size() <= root.size() ||
        path.compare(0, root.size(), root) != 0)
    {
      return false;
    }

    const std::string remainder = path.substr(root.size());
    const std::vector<std::string> segments = SplitSegments(remainder);
    for (const std::string& segment : segments)
    {
      if (segment.empty())
      {
        return false;
      }
    }

    // Filled separately, so that target keeps its old content when no route matches.
    SearchPath parsed;
    parsed.remainder = remainder;

    if (segments.size() == 1 && segments[0] == "studies")
    {
      parsed.level = Level_Study;
    }
    else if (segments.size() == 1 && segments[0] == "series")
    {
      parsed.level = Level_Series;
    }
    else if (segments.size() == 1 && segments[0] == "instances")
    {
      parsed.level = Level_Instance;
    }
    else if (segments.size() == 3 && segments[0] == "studies" && segments[2] == "series")
    {
      parsed.level = Level_Series;
      parsed.studyInstanceUid = segments[1];
    }
    else if (segments.size() == 3 && segments[0] == "studies" && segments[2] == "instances")
    {
      parsed.level = Level_Instance;
      parsed.studyInstanceUid = segments[1];
    }
    else if (segments.size() == 5 && segments[0] == "studies" && segments[2] == "series" &&
             segments[4] == "instances")
    {
      // "studies/1.2/series/3.4/instances" splits into five segments, with the identifiers at 1
      // and 3.
      parsed.level = Level_Instance;
      parsed.studyInstanceUid = segments[1];
      parsed.seriesInstanceUid = segments[3];
    }
    else
    {
      return false;
    }

    target = parsed;
    return true;
  }


  std::string SearchPath::GetRouteExpression(const std::string& root)
  {
    return EscapeForRegex(root) +
      "(studies|series|instances|studies/[^/]+/(series|instances)|studies/[^/]+/series/[^/]+/instances)";
  }


  std::vector<std::string> SearchPath::GetRouteExpressions(const std::string& root)
  {
    // Escaped so that a dot in the root matches only a dot.
    const std::string escaped = EscapeForRegex(root);
    return {
      escaped + "studies",
      escaped + "studies/([^/]+)/series",
      escaped + "series",
      escaped + "studies/([^/]+)/series/([^/]+)/instances",
      escaped + "studies/([^/]+)/instances",
      escaped + "instances"
    };
  }
}
