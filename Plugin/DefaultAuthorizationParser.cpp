/*
 * Turns a request path and its GET arguments into the list of resources on which access is judged.
 * The constructor compiles twelve expressions, each anchored at both ends, and derives a prefilter
 * from each. Parse tries all but the list expression in a fixed order through Match, and the first
 * hit decides which Add operation of the base appends the chain of resources. Paths that match
 * nothing, and searches whose arguments name no resource, become one system-level entry.
 * IsHierarchyConsistent matches the DICOMweb paths again to compare the parents named in the
 * request with those the host knows.
 */
#include "DefaultAuthorizationParser.h"

#include "../Framework/HttpToolbox.h"
#include "../Framework/Logging.h"
#include "../Framework/RegexMatchHint.h"
#include "../Framework/Toolbox.h"
#include "../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    // Gives "/dicom-web" for "/dicom-web//" and an empty string for "/" alone; the end > 0 test
    // stops the scan before it would read ahead of the first character.
    std::string RemoveTrailingSlashes(const std::string& text)
    {
      std::string::size_type end = text.size();
      while (end > 0 &&
             text[end - 1] == '/')
      {
        end--;
      }

      return text.substr(0, end);
    }

    /** The value under the DICOM tag, or under the keyword when the tag is absent or empty. */
    std::string GetSearchValue(const std::map<std::string, std::string>& arguments,
                               const char* tag,
                               const char* keyword)
    {
      std::string value = Vantiro::HttpToolbox::GetArgument(arguments, tag, "");
      if (value.empty())
      {
        value = Vantiro::HttpToolbox::GetArgument(arguments, keyword, "");
      }

      return value;
    }

    // Clearing the value makes it count as absent, so the search is judged at a coarser level:
    // with study 1.2 and series 3.4*, the series is dropped and the whole study 1.2 is added.
    void IgnoreWildcards(std::string& value, const char* keyword)
    {
      if (value.find('*') != std::string::npos)
      {
        LOG(WARNING) << "Authorization plugin: unable to handle wildcards in " << keyword;
        value.clear();
      }
    }
  }


  // Only the factory goes to the base, so its defaults apply: host calls are not observed and
  // labels are kept for 60 seconds.
  DefaultAuthorizationParser::DefaultAuthorizationParser(ICacheFactory& factory,
                                                         const std::string& dicomWebRoot) :
    AuthorizationParserBase(factory)
  {
    // Group 1 is the level word and group 2 the identifier: /studies/ab12-cd/series gives
    // "studies" and "ab12-cd". Parse reads groups by number, so adding or removing parentheses in
    // an expression means changing its branch there too.
    resourcesPattern_ = boost::regex("^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$");
    seriesPattern_ = boost::regex(
      "^/(web-viewer/series|web-viewer/is-stable-series|wsi/pyramids|wsi/tiles)/([a-f0-9-]+)(|/.*)$");
    // The first character class has no dash, so the prefix ends at the first dash while the
    // identifier may contain more: /web-viewer/instances/q90-1f-2e_3 gives 1f-2e in group 1.
    instancePattern_ = boost::regex("^/web-viewer/instances/[a-z0-9]+-([a-f0-9-]+)_[0-9]+$");
    kelmarViewerSeriesPattern_ = boost::regex("^/kelmar-viewer/series/([a-f0-9-]+)(|/.*)$");
    kelmarViewerInstancePattern_ = boost::regex("^/kelmar-viewer/(images|custom-command)/([a-f0-9-]+)(|/.*)$");
    kelmarViewerStudyPattern_ = boost::regex("^/kelmar-viewer/studies/([a-f0-9-]+)(|/.*)$");
    listOfResourcesPattern_ = boost::regex("^/(patients|studies|series|instances)(|/)$");
    createArchivePattern_ = boost::regex("^/tools/(create-archive|create-media|create-media-extended)(|/)$");

    // The root is operator configuration and is a regular expression on purpose: it is not escaped
    const std::string root = RemoveTrailingSlashes(dicomWebRoot);

    // UIDs are captured by position: study in group 1, series in 2, instance in 3. A capturing
    // group inside the root would shift these numbers, so a root that needs grouping has to use
    // (?:...). The UID class has no slash, so below the root /studies/1.2/series goes to the study
    // expression and /studies/1.2/series/3.4 to the series one.
    dicomWebStudyPattern_ = boost::regex(
      "^" + root + "/studies/([.0-9]+)(|/series|/metadata|/instances)(|/)$");
    dicomWebSeriesPattern_ = boost::regex(
      "^" + root + "/studies/([.0-9]+)/series/([.0-9]+)(|/instances|/rendered|/metadata)(|/)$");
    dicomWebInstancePattern_ = boost::regex(
      "^" + root + "/studies/([.0-9]+)/series/([.0-9]+)/instances/([.0-9]+)"
      "(|/|/frames/.*|/rendered|/metadata|/bulk/.*)(|/)$");
    dicomWebSearchPattern_ = boost::regex("^" + root + "/(studies|series|instances)(|/)$");

    // The map is keyed by the address of each member, and Match reads it with at(), which raises
    // std::out_of_range for an expression not listed here. The loop must stay after the
    // assignments because it reads the text of each pattern.
    for (const boost::regex* expression : {
           &resourcesPattern_, &seriesPattern_, &instancePattern_, &dicomWebStudyPattern_,
           &dicomWebSeriesPattern_, &dicomWebInstancePattern_, &dicomWebSearchPattern_,
           &kelmarViewerSeriesPattern_, &kelmarViewerInstancePattern_, &kelmarViewerStudyPattern_,
           &listOfResourcesPattern_, &createArchivePattern_ })
    {
      prefilters_[expression] = Vantiro::RegexPrefilter(expression->str());
    }
  }


  // On success, what holds iterators into uri rather than copies, so uri must outlive it. After a
  // failure it must not be read: when the prefilter rejects the path, regex_match does not run and
  // earlier results may still be there.
  bool DefaultAuthorizationParser::Match(const std::string& uri, boost::smatch& what,
                                         const boost::regex& expression) const
  {
    // The filter has often just matched the same expression on this path (a permission rule)
    if (Vantiro::RegexMatchHint::Find(what, uri, expression))
    {
      return true;
    }

    return (prefilters_.at(&expression).MayMatch(uri) &&
            boost::regex_match(uri, what, expression));
  }


  bool DefaultAuthorizationParser::Match(const std::string& uri, const boost::regex& expression) const
  {
    return (prefilters_.at(&expression).MayMatch(uri) &&
            boost::regex_match(uri, expression));
  }


  // Picks the most precise resource whose parents are all named, because the Add operations for
  // series and instances need the UIDs above them. Study 1.2 with an instance but no series is
  // therefore judged as study 1.2, and a series without a study is passed over. PatientID counts
  // only when no study is left.
  bool DefaultAuthorizationParser::AddDicomWebSearch(AccessedResource::List& target,
                                                     const std::map<std::string, std::string>& getArguments)
  {
    std::string study = GetSearchValue(getArguments, "0020000D", "StudyInstanceUID");
    std::string series = GetSearchValue(getArguments, "0020000E", "SeriesInstanceUID");
    std::string instance = GetSearchValue(getArguments, "00080018", "SOPInstanceUID");
    std::string patient = GetSearchValue(getArguments, "00100020", "PatientID");

    IgnoreWildcards(instance, "SOPInstanceUID");
    IgnoreWildcards(series, "SeriesInstanceUID");
    IgnoreWildcards(study, "StudyInstanceUID");
    IgnoreWildcards(patient, "PatientID");

    if (!instance.empty() &&
        !series.empty() &&
        !study.empty())
    {
      AddDicomInstance(target, study, series, instance);
      return true;
    }
    else if (!series.empty() &&
             !study.empty())
    {
      AddDicomSeries(target, study, series);
      return true;
    }
    else if (!study.empty())
    {
      AddDicomStudy(target, study);
      return true;
    }
    else if (!patient.empty())
    {
      AddDicomPatient(target, patient);
      return true;
    }
    else
    {
      return false;
    }
  }


  bool DefaultAuthorizationParser::Parse(AccessedResource::List& target,
                                         const std::string& uri,
                                         const std::map<std::string, std::string>& getArguments)
  {
    boost::smatch what;

    if (Match(uri, what, resourcesPattern_))
    {
      // The expression admits just four level words, so the default case guards against a word
      // added there without a case here.
      switch (StringToAccessLevel(what[1].str()))
      {
        case AccessLevel_Patient:
          AddVantiroPatient(target, what[2].str());
          break;
        case AccessLevel_Study:
          AddVantiroStudy(target, what[2].str());
          break;
        case AccessLevel_Series:
          AddVantiroSeries(target, what[2].str());
          break;
        case AccessLevel_Instance:
          AddVantiroInstance(target, what[2].str());
          break;
        default:
          throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
      }

      return true;
    }
    else if (Match(uri, what, seriesPattern_))
    {
      AddVantiroSeries(target, what[2].str());
      return true;
    }
    else if (Match(uri, what, instancePattern_))
    {
      AddVantiroInstance(target, what[1].str());
      return true;
    }
    else if (Match(uri, what, dicomWebStudyPattern_))
    {
      AddDicomStudy(target, what[1].str());
      return true;
    }
    else if (Match(uri, what, dicomWebSeriesPattern_))
    {
      AddDicomSeries(target, what[1].str(), what[2].str());
      return true;
    }
    else if (Match(uri, what, dicomWebInstancePattern_))
    {
      AddDicomInstance(target, what[1].str(), what[2].str(), what[3].str());
      return true;
    }
    else if (Match(uri, what, kelmarViewerSeriesPattern_))
    {
      AddVantiroSeries(target, what[1].str());
      return true;
    }
    else if (Match(uri, what, kelmarViewerStudyPattern_))
    {
      AddVantiroStudy(target, what[1].str());
      return true;
    }
    else if (Match(uri, what, kelmarViewerInstancePattern_))
    {
      // Group 1 is the route word here (images or custom-command), so the identifier is in group
      // 2, unlike in the two branches above.
      AddVantiroInstance(target, what[2].str());
      return true;
    }
    else if (Match(uri, createArchivePattern_))
    {
      // The set drops repeated identifiers, so "b,a,b" is resolved as a, then b. Parents are not
      // merged: two studies of one patient append that patient twice.
      std::set<std::string> identifiers;
      Vantiro::Toolbox::SplitString(identifiers, Vantiro::HttpToolbox::GetArgument(getArguments, "resources", ""), ',');

      for (const std::string& identifier : identifiers)
      {
        AddVantiroUnknownResource(target, identifier);
      }

      return true;
    }
    else if (Match(uri, dicomWebSearchPattern_) &&
             AddDicomWebSearch(target, getArguments))
    {
      return true;
    }
    else
    {
      // A search path also ends here when its arguments name no resource, since AddDicomWebSearch
      // returns false only when it has appended nothing. Removing the trailing slashes gives
      // /dicom-web/studies and /dicom-web/studies/ the same entry.
      target.push_back(AccessedResource(AccessLevel_System, RemoveTrailingSlashes(uri), "", std::set<std::string>()));
      return true;
    }
  }


  bool DefaultAuthorizationParser::IsListOfResources(const std::string& uri) const
  {
    return Match(uri, listOfResourcesPattern_);
  }


  // Looks at the path alone: the answer is true even if the arguments name a study, which Parse
  // would resolve to that study.
  bool DefaultAuthorizationParser::IsSearchOfResources(const std::string& uri) const
  {
    return Match(uri, dicomWebSearchPattern_);
  }


  bool DefaultAuthorizationParser::IsHierarchyConsistent(const std::string& uri,
                                                         const std::map<std::string, std::string>& getArguments)
  {
    boost::smatch what;

    if (Match(uri, what, dicomWebSeriesPattern_))
    {
      return IsDicomHierarchyConsistent(what[1].str(), what[2].str(), "");
    }
    else if (Match(uri, what, dicomWebInstancePattern_))
    {
      return IsDicomHierarchyConsistent(what[1].str(), what[2].str(), what[3].str());
    }
    else if (Match(uri, dicomWebSearchPattern_))
    {
      const std::string study = GetSearchValue(getArguments, "0020000D", "StudyInstanceUID");
      const std::string series = GetSearchValue(getArguments, "0020000E", "SeriesInstanceUID");
      const std::string instance = GetSearchValue(getArguments, "00080018", "SOPInstanceUID");

      // A link can be compared only when both its ends are named, so a search lacking the study or
      // the series passes. An empty instance is accepted and limits the comparison to series and
      // study.
      return (study.empty() ||
              series.empty() ||
              IsDicomHierarchyConsistent(study, series, instance));
    }
    else
    {
      return true;
    }
  }


  // Leaves out the list, search and archive expressions, whose paths carry no identifier. The
  // caller gets copies at other addresses, which cannot be handed to Match because prefilters_
  // knows the members only.
  void DefaultAuthorizationParser::GetSingleResourcePatterns(std::vector<boost::regex>& target) const
  {
    target.push_back(resourcesPattern_);
    target.push_back(seriesPattern_);
    target.push_back(instancePattern_);
    target.push_back(kelmarViewerSeriesPattern_);
    target.push_back(kelmarViewerInstancePattern_);
    target.push_back(kelmarViewerStudyPattern_);
    target.push_back(dicomWebStudyPattern_);
    target.push_back(dicomWebSeriesPattern_);
    target.push_back(dicomWebInstancePattern_);
  }
}
