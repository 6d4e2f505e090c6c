/*
 * Reads a search's path and GET arguments into a SearchQuery, then renders it as a find for the
 * host and tells which attributes the answer gives. Parse() works on a local query, taking the
 * arguments first and the path's UIDs second, and copies it to the target only at the end, so a
 * refused query leaves the target as it was and a message in error. ToHostFind(), IncludesLevel()
 * and IsReturned() only read the parsed values. Comparisons between levels rely on AccessLevel
 * growing from patient down to instance.
 */
#include "SearchQuery.h"

#include <algorithm>
#include <cctype>

namespace VantiroPlugins
{
  namespace
  {
    // Indexed by AccessLevel, so the order must stay that of the enum.
    const char* const HOST_LEVELS[] = { "Patient", "Study", "Series", "Instance" };

    // Each character of separators splits on its own, and empty items are kept: "a,,b" gives "a",
    // "" and "b", and an empty text gives one empty item. Callers count on this to refuse stray
    // separators.
    std::vector<std::string> Split(const std::string& text, const char* separators)
    {
      std::vector<std::string> items;
      size_t start = 0;
      for (;;)
      {
        const size_t end = text.find_first_of(separators, start);
        items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
        {
          return items;
        }
        start = end + 1;
      }
    }

    // DICOM limits a UID to 64 characters. Allowing just digits and dots also keeps wildcards and
    // list separators out of values meant to name one resource.
    bool IsUid(const std::string& text)
    {
      return !text.empty() && text.size() <= 64 &&
             std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || isdigit(static_cast<unsigned char>(c)); });
    }

    /** A date or a time, or a range of them "A-B", "-B", "A-" (digits, and "." or ":" in times). */
    bool IsDateOrTimeMatch(const std::string& text, bool time)
    {
      // One dash makes a range, a second one is refused: "20240101-20240131" passes, "2024-01-01"
      // does not.
      const size_t dash = text.find('-');
      if (dash != std::string::npos && text.find('-', dash + 1) != std::string::npos)
      {
        return false;
      }

      if (text.empty() || text == "-")
      {
        return false;
      }

      for (char c : text)
      {
        if (!isdigit(static_cast<unsigned char>(c)) && c != '-' &&
            !(time && (c == '.' || c == ':')))
        {
          return false;
        }
      }

      return true;
    }

    // Nine digits at most keep the value within 999999999, which fits uint32_t and cannot make
    // std::stoul throw. On failure the target is left alone.
    bool ReadCount(uint32_t& target, const std::string& text)
    {
      if (text.empty() || text.size() > 9 ||
          !std::all_of(text.begin(), text.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
      {
        return false;
      }

      target = static_cast<uint32_t>(std::stoul(text));
      return true;
    }

    /** The value of one matching argument as the host's find takes it; false when it cannot be matched. */
    bool ReadMatchValue(std::string& target, std::string& error, const DicomAttributes::Attribute& attribute,
                        const std::string& value)
    {
      const std::string vr = attribute.vr;

      // Both separators are accepted, but the stored list uses the backslash alone: "1.2,1.3"
      // becomes "1.2\1.3". Parse() depends on this when it splits the value again. An empty value
      // gives one empty item, which IsUid() refuses.
      if (vr == "UI")
      {
        std::string list;
        for (const std::string& uid : Split(value, ",\\"))
        {
          if (!IsUid(uid))
          {
            error = std::string("Invalid UID list for ") + attribute.keyword + ": " + value;
            return false;
          }
          list += (list.empty() ? "" : "\\") + uid;
        }
        target = list;
        return true;
      }

      // The items are checked one by one, but the value goes on unchanged. An empty date or time
      // is already refused here, with the message about ranges.
      if (vr == "DA" || vr == "TM")
      {
        for (const std::string& item : Split(value, "\\"))
        {
          if (!IsDateOrTimeMatch(item, vr == "TM"))
          {
            error = std::string("Invalid ") + (vr == "DA" ? "date" : "time") + " or range for " +
                    attribute.keyword + ": " + value;
            return false;
          }
        }
      }

      // Values of other representations are checked for emptiness alone, so wildcards reach the
      // host as written.
      if (value.empty())
      {
        error = std::string("Empty value for ") + attribute.keyword;
        return false;
      }

      target = value;
      return true;
    }
  }


  bool SearchQuery::Parse(SearchQuery& target,
                          std::string& error,
                          const SearchPath& path,
                          uint32_t argumentsCount,
                          const char* const* keys,
                          const char* const* values,
                          const std::set<std::string>& ignored)
  {
    SearchQuery query;
    query.level = static_cast<AccessLevel>(path.level);
    query.studyGiven = !path.studyInstanceUid.empty();
    query.seriesGiven = !path.seriesInstanceUid.empty();

    // Holds attributes rather than the argument names, so a keyword and a tag number for which
    // Find() gives the same object count as one attribute given twice.
    std::set<const DicomAttributes::Attribute*> matched;

    for (uint32_t i = 0; i < argumentsCount; i++)
    {
      if (keys == nullptr || values == nullptr || keys[i] == nullptr || values[i] == nullptr)
      {
        error = "Malformed arguments";
        return false;
      }

      const std::string key = keys[i];
      const std::string value = values[i];

      // Tested before the reserved names and the attribute lookup, so an ignored argument is never
      // validated, whatever its name.
      if (ignored.find(key) != ignored.end())
      {
        continue;
      }
      else if (key == "limit" || key == "offset")
      {
        // A repeated "limit" or "offset" is not refused: the last one wins.
        if (!ReadCount(key == "limit" ? query.limit : query.offset, value))
        {
          error = "The argument \"" + key + "\" must be a non-negative integer";
          return false;
        }
      }
      else if (key == "fuzzymatching")
      {
        if (value != "true" && value != "false")
        {
          error = "The argument \"fuzzymatching\" must be \"true\" or \"false\"";
          return false;
        }
        query.fuzzyMatching = (value == "true");
      }
      else if (key == "includefield")
      {
        for (const std::string& field : Split(value, ","))
        {
          const DicomAttributes::Attribute* attribute = DicomAttributes::Find(field);
          if (field == "all")
          {
            query.includeAll = true;
          }
          else if (attribute != nullptr)
          {
            query.included.insert(attribute);
          }
          else if (!DicomAttributes::IsTagNumber(field))
          {
            error = "Unknown attribute in \"includefield\": " + field;
            return false;
          }
          // a tag that the host does not keep is answered by no item
        }
      }
      else
      {
        const DicomAttributes::Attribute* attribute = DicomAttributes::Find(key);
        if (attribute == nullptr)
        {
          error = "Unknown or unsupported query attribute: " + key;
          return false;
        }

        // Computed attributes other than ModalitiesInStudy cannot be matched, nor can those of a
        // level below the one searched: a search for studies refuses a series attribute, while a
        // search for series accepts a study one.
        if ((attribute->computed && std::string(attribute->keyword) != "ModalitiesInStudy") ||
            attribute->level > query.level)
        {
          error = std::string("The attribute ") + attribute->keyword + " cannot be matched at this level";
          return false;
        }

        if (!matched.insert(attribute).second)
        {
          error = std::string("The attribute ") + attribute->keyword + " is given more than once";
          return false;
        }

        Constraint constraint;
        constraint.attribute = attribute;
        if (!ReadMatchValue(constraint.value, error, *attribute, value))
        {
          return false;
        }

        query.constraints.push_back(constraint);
        // An attribute that was matched on is also returned, as if "includefield" had named it.
        query.included.insert(attribute);
      }
    }

    // The UIDs of the path, with those of the arguments when both name one
    const std::pair<const char*, const std::string*> pathUids[] = {
      { "StudyInstanceUID", &path.studyInstanceUid },
      { "SeriesInstanceUID", &path.seriesInstanceUid }
    };

    // Runs after the arguments so that the path has the last word. With study 1.2 in the path, the
    // argument "1.2,1.3" is narrowed to "1.2", while "1.3" alone sets matchesNothing. A constraint
    // added from the path alone is not put in included, so it does not bring its attribute into
    // the answer.
    for (const auto& pathUid : pathUids)
    {
      if (pathUid.second->empty())
      {
        continue;
      }

      if (!IsUid(*pathUid.second))
      {
        error = std::string("Invalid ") + pathUid.first + " in the path: " + *pathUid.second;
        return false;
      }

      const DicomAttributes::Attribute* attribute = DicomAttributes::Find(pathUid.first);
      bool found = false;
      for (Constraint& constraint : query.constraints)
      {
        if (constraint.attribute == attribute)
        {
          found = true;
          const std::vector<std::string> listed = Split(constraint.value, "\\");
          query.matchesNothing = query.matchesNothing ||
            std::find(listed.begin(), listed.end(), *pathUid.second) == listed.end();
          constraint.value = *pathUid.second;
        }
      }

      if (!found)
      {
        query.constraints.push_back(Constraint{ attribute, *pathUid.second });
      }
    }

    target = query;
    return true;
  }


  Json::Value SearchQuery::ToHostFind(AccessLevel findLevel) const
  {
    Json::Value find(Json::objectValue);
    find["Level"] = HOST_LEVELS[findLevel];
    find["Expand"] = true;

    Json::Value tags(Json::objectValue);
    // Parse() leaves at most one constraint per attribute, so no entry here overwrites another.
    for (const Constraint& constraint : constraints)
    {
      tags[constraint.attribute->keyword] = constraint.value;
    }
    find["Query"] = tags;

    // When fuzzy matching is off the member is left out, and the host's own default applies.
    if (fuzzyMatching)
    {
      find["CaseSensitive"] = false;
    }

    return find;
  }


  bool SearchQuery::IncludesLevel(AccessLevel attributeLevel) const
  {
    // In a search for instances whose path names the study but not the series, the series level is
    // included, while the study and patient levels are not.
    if (attributeLevel == level)
    {
      return true;
    }
    else if (attributeLevel > level)
    {
      return false;
    }
    else if (attributeLevel == AccessLevel_Series)
    {
      return !seriesGiven;
    }
    else
    {
      return !studyGiven;   // the study's attributes, and its patient's
    }
  }


  bool SearchQuery::IsReturned(const DicomAttributes::Attribute& attribute) const
  {
    // Comes before the look into included because Parse() accepts an "includefield" of a deeper
    // level, which is dropped here. Below it, an explicit request wins over the path: a study
    // attribute is left out by default when the path names the study, but is given when asked for.
    if (attribute.level > level)
    {
      return false;   // an attribute of the children: no item of this level has one
    }
    else if (included.find(&attribute) != included.end())
    {
      return true;
    }
    else if (includeAll)
    {
      return attribute.level <= level;
    }
    else
    {
      return attribute.returnedByDefault && IncludesLevel(attribute.level);
    }
  }
}
