/**
 * The query of a label-filtered search, read from its path and GET arguments
 * as DICOMweb searches write them: attribute matching by keyword or tag (UID
 * lists separated by "," or "\\", date and time ranges "A-B", wildcards "*"
 * and "?"), "includefield" (repeated or comma-separated, or "all"),
 * "fuzzymatching", "limit" and "offset". ToHostFind() gives the host's find
 * query for it. A plain value, used by one thread at a time.
 */
#pragma once

#include "DicomAttributes.h"
#include "../Request/SearchPath.h"

#include <json/value.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class SearchQuery
  {
  public:
    struct Constraint
    {
      const DicomAttributes::Attribute* attribute;
      std::string value;   // as the host's find matches it ("\\"-separated lists)
    };

    AccessLevel level = AccessLevel_Study;
    bool studyGiven = false;     // the path names the study
    bool seriesGiven = false;    // the path names the series
    std::vector<Constraint> constraints;
    std::set<const DicomAttributes::Attribute*> included;   // by "includefield" or by a constraint
    bool includeAll = false;
    bool fuzzyMatching = false;
    uint32_t limit = 0;          // 0: no limit
    uint32_t offset = 0;
    bool matchesNothing = false; // the path and the arguments name different UIDs

    /** False with a message for a query that the search refuses (answered 400). Arguments named
     *  in ignored (the token carriers) are skipped. */
    static bool Parse(SearchQuery& target,
                      std::string& error,
                      const SearchPath& path,
                      uint32_t argumentsCount,
                      const char* const* keys,
                      const char* const* values,
                      const std::set<std::string>& ignored);

    /** {"Level", "Query", "Expand": true, "CaseSensitive" when fuzzy}, without labels or paging. */
    Json::Value ToHostFind(AccessLevel findLevel) const;

    /** Whether the answer gives this attribute: by default at a level it includes, or asked for;
     *  never one of a level below the one searched. */
    bool IsReturned(const DicomAttributes::Attribute& attribute) const;

    /** Whether the answer's items carry the attributes of this level: the level searched, and the
     *  levels above it that the path does not name (a patient's with its studies). */
    bool IncludesLevel(AccessLevel attributeLevel) const;
  };
}
