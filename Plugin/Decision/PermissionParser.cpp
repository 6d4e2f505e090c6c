/*
 * Turns the configured permission rows into compiled rules and finds the one that decides a
 * request. Adding a rule expands the web root, compiles the expression, then records the rule's
 * position in the index of its HTTP method. A lookup picks a single candidate list by the first
 * four bytes of the path and tries its rules in ascending position, so the earliest added match
 * decides. This works because every prefix bucket also holds the general rules of its method,
 * merged in table order. Adding changes these lists without a lock, so it must be finished before
 * lookups start.
 */
#include "PermissionParser.h"

#include "../../Framework/Logging.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <algorithm>
#include <cstring>

namespace VantiroPlugins
{
  static const char* const DICOM_WEB_ROOT_KEYWORD = "DICOM_WEB_ROOT";
  static const char* const SINGLE_RESOURCE_PATTERNS_KEYWORD = "SINGLE_RESOURCE_PATTERNS";

  // Rules are filed by this many first bytes of the texts their matches begin with
  static const size_t KEY_LENGTH = 4;

  /** The first KEY_LENGTH bytes of text (at least that long), as one number. */
  static uint32_t PackKey(const char* text)
  {
    // Copied rather than cast, because text may not be aligned for a uint32_t. The number depends
    // on the machine's byte order, which is harmless as keys are only compared with keys made
    // here.
    uint32_t key;
    memcpy(&key, text, sizeof(key));
    return key;
  }

  /** The first bucket whose key is not below key (the buckets are sorted by their keys). */
  template <typename Buckets>
  static auto FindBucket(Buckets& buckets, uint32_t key) -> decltype(buckets.begin())
  {
    // May give the end or a bucket with a larger key, so callers check both. For a missing key the
    // result is also where its bucket must be inserted to keep the order.
    return std::lower_bound(buckets.begin(), buckets.end(), key,
                            [] (const typename Buckets::value_type& item, uint32_t k) { return item.first < k; });
  }


  PermissionParser::PermissionParser(const std::string& dicomWebRoot) :
    dicomWebRoot_(dicomWebRoot)
  {
  }


  void PermissionParser::Add(const Json::Value& permissions, const IAuthorizationParser& parser)
  {
    if (!permissions.isArray())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadParameterType,
                                      "Permissions should be an array.", true);
    }

    for (Json::Value::ArrayIndex i = 0; i < permissions.size(); ++i)
    {
      const Json::Value& row = permissions[i];
      if (!row.isArray() || row.size() < 3)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadParameterType,
                                        "Permissions elements should be an array of min size 3.", true);
      }

      const std::string method = row[0].asString();
      const std::string pattern = row[1].asString();
      const std::string requiredPermissions = row[2].asString();

      // The keyword must be the whole pattern; inside a longer pattern it is ordinary expression
      // text.
      if (pattern == SINGLE_RESOURCE_PATTERNS_KEYWORD)
      {
        std::vector<boost::regex> singleResourcePatterns;
        parser.GetSingleResourcePatterns(singleResourcePatterns);

        for (const boost::regex& expression : singleResourcePatterns)
        {
          // Passed on as text and compiled again, so flags of the parser's own regex are not
          // carried over, and the web root placeholder is expanded here too.
          Add(method, expression.str(), requiredPermissions);
        }
      }
      else
      {
        Add(method, pattern, requiredPermissions);
      }
    }
  }


  static VantiroPluginHttpMethod ParseMethod(const std::string& method)
  {
    std::string lower;
    Vantiro::Toolbox::ToLowerCase(lower, method);

    if (lower == "get")
    {
      return VantiroPluginHttpMethod_Get;
    }
    else if (lower == "post")
    {
      return VantiroPluginHttpMethod_Post;
    }
    else if (lower == "put")
    {
      return VantiroPluginHttpMethod_Put;
    }
    else if (lower == "delete")
    {
      return VantiroPluginHttpMethod_Delete;
    }
    else
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange,
                                      "Invalid HTTP method " + method, true);
    }
  }


  std::string PermissionParser::ExpandDicomWebRoot(const std::string& expression, const std::string& dicomWebRoot)
  {
    const size_t keyword = expression.find(DICOM_WEB_ROOT_KEYWORD);
    if (keyword == std::string::npos)
    {
      return expression;
    }

    // "/dicom-web/" is inserted as "dicom-web": the patterns write the slashes themselves
    std::string root = dicomWebRoot;
    // The size checks keep a root of "/" as it is instead of emptying it. At most one slash goes
    // from each end.
    if (root.size() >= 2 && root[0] == '/')
    {
      root = root.substr(1);
    }
    if (root.size() >= 2 && root[root.size() - 1] == '/')
    {
      root = root.substr(0, root.size() - 1);
    }

    std::string expanded = expression;
    expanded.replace(keyword, strlen(DICOM_WEB_ROOT_KEYWORD), root);
    return expanded;
  }


  void PermissionParser::Add(const std::string& method, const std::string& pattern, const std::string& permissions)
  {
    // Held by pointer so that the address FindRule hands out does not change when patterns_ grows.
    // An invalid method or expression throws before any member of the parser is changed.
    std::unique_ptr<Rule> rule(new Rule);
    rule->method = ParseMethod(method);

    std::string lowerMethod;
    Vantiro::Toolbox::ToLowerCase(lowerMethod, method);

    const std::string expression = ExpandDicomWebRoot(pattern, dicomWebRoot_);

    LOG(WARNING) << "Authorization plugin: adding a new permission pattern: " << lowerMethod << " "
                 << expression << " - " << permissions;

    try
    {
      rule->pattern = boost::regex(expression);
    }
    catch (const boost::regex_error& e)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "Authorization plugin: the permission pattern \"" + expression +
                                      "\" is not a valid regular expression: " + e.what(), true);
    }

    if (!permissions.empty())
    {
      std::vector<std::string> pieces;
      Vantiro::Toolbox::TokenizeString(pieces, permissions, '|');
      rule->permissions.insert(pieces.begin(), pieces.end());

      for (const std::string& piece : pieces)
      {
        // An empty piece stays in the rule's own set but is not listed as a known permission.
        if (!piece.empty())
        {
          knownPermissions_.insert(piece);
        }
      }
    }

    // Built from the expanded expression, so the real web root counts towards the prefixes.
    rule->prefilter = Vantiro::RegexPrefilter(expression);
    rule->expression = rule->pattern.str();
    Vantiro::Toolbox::JoinStrings(rule->joinedPermissions, rule->permissions, "|");

    // The index the rule will have after the push_back at the end.
    const size_t position = patterns_.size();
    MethodIndex& index = indexes_[rule->method];
    static_assert(sizeof(uint32_t) == KEY_LENGTH, "one packed key per bucket");

    // PackKey reads four bytes of each prefix, so a rule with a shorter one cannot be filed by
    // key.
    if (rule->prefilter.GetMinimumLength() >= KEY_LENGTH)
    {
      for (const std::string& prefix : rule->prefilter.GetPrefixes())
      {
        const uint32_t key = PackKey(prefix.data());
        auto bucket = FindBucket(index.byPrefix, key);
        if (bucket == index.byPrefix.end() || bucket->first != key)
        {
          // A new bucket starts with the general rules added so far. With general rules 0 and 2,
          // rule 3 gets a bucket of 0, 2, 3.
          bucket = index.byPrefix.emplace(bucket, key, index.general);
        }

        // Prefixes such as "/studies" and "/study" share the key "/stu"; the rule is listed once.
        // Checking the last entry is enough, since position is the highest so far.
        if (bucket->second.empty() || bucket->second.back() != position)
        {
          bucket->second.push_back(position);
        }
      }
    }
    else
    {
      index.general.push_back(position);
      // Lookups read one list only, so existing buckets need the general rule too: 0, 2, 3 becomes
      // 0, 2, 3, 4.
      for (auto& bucket : index.byPrefix)
      {
        bucket.second.push_back(position);
      }
    }

    patterns_.push_back(std::move(rule));
  }


  bool PermissionParser::Parse(std::set<std::string>& permissions,
                               std::string& matchedPattern,
                               VantiroPluginHttpMethod method,
                               const std::string& uri,
                               boost::smatch* match) const
  {
    const Rule* rule = FindRule(method, uri, match);
    if (rule == nullptr)
    {
      return false;
    }

    matchedPattern = rule->expression;
    permissions = rule->permissions;
    return true;
  }


  const PermissionParser::Rule* PermissionParser::FindRule(VantiroPluginHttpMethod method,
                                                           const std::string& uri,
                                                           boost::smatch* match) const
  {
    // Guards the array access below; slot 0 is unused.
    if (static_cast<int>(method) < 1 ||
        static_cast<size_t>(method) >= sizeof(indexes_) / sizeof(indexes_[0]))
    {
      return nullptr;
    }

    const MethodIndex& index = indexes_[method];
    // Without a bucket for the path's key, or with a path under four bytes, no filed rule can
    // match and the general ones suffice.
    const std::vector<size_t>* candidates = &index.general;
    if (uri.size() >= KEY_LENGTH)
    {
      const uint32_t key = PackKey(uri.data());
      const auto bucket = FindBucket(index.byPrefix, key);
      if (bucket != index.byPrefix.end() &&
          bucket->first == key)
      {
        candidates = &bucket->second;
      }
    }

    for (size_t position : *candidates)
    {
      const Rule& rule = *patterns_[position];
      // A cheap test that only rules out; the regex still decides.
      if (!rule.prefilter.MayMatch(uri))
      {
        continue;
      }

      // The whole path must match: "/studies" does not accept "/studies/1". The groups in match
      // point into uri, which must outlive them.
      if (match == nullptr ? boost::regex_match(uri, rule.pattern) : boost::regex_match(uri, *match, rule.pattern))
      {
        return &rule;
      }
    }

    return nullptr;
  }
}
