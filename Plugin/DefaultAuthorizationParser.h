/**
 * The URI parser of the plug-in: maps the request paths of the host REST API,
 * of DICOMweb (under a configured root), of the viewers and of the archive
 * routes onto the resources they touch, through a fixed table of regular
 * expressions matched against the whole path. A path that names no single
 * resource becomes one system-level resource carrying the path.
 *
 * Thread-safety: the expressions are compiled in the constructor and only read
 * afterwards (each match keeps its results on the caller's stack), so every
 * operation runs on any number of threads at once without a lock of its own;
 * the hierarchy cache of the base is safe for concurrent use and reads a
 * resource missing from it once for all the requests that need it at the time.
 */
#pragma once

#include "AuthorizationParserBase.h"
#include "../Framework/RegexPrefilter.h"

#include <boost/regex.hpp>

namespace VantiroPlugins
{
  class DefaultAuthorizationParser : public AuthorizationParserBase
  {
  private:
    boost::regex resourcesPattern_;
    boost::regex seriesPattern_;
    boost::regex instancePattern_;
    boost::regex dicomWebStudyPattern_;
    boost::regex dicomWebSeriesPattern_;
    boost::regex dicomWebInstancePattern_;
    boost::regex dicomWebSearchPattern_;
    boost::regex kelmarViewerSeriesPattern_;
    boost::regex kelmarViewerInstancePattern_;
    boost::regex kelmarViewerStudyPattern_;
    boost::regex listOfResourcesPattern_;
    boost::regex createArchivePattern_;

    /** What every match of each expression begins with, to skip the expressions that cannot match. */
    std::map<const boost::regex*, Vantiro::RegexPrefilter> prefilters_;

    /** regex_match, after the cheap test of the expression's prefilter. */
    bool Match(const std::string& uri, boost::smatch& what, const boost::regex& expression) const;
    bool Match(const std::string& uri, const boost::regex& expression) const;

    /** False when the arguments name no resource. */
    bool AddDicomWebSearch(AccessedResource::List& target,
                           const std::map<std::string, std::string>& getArguments);

  public:
    /** The DICOMweb root is inserted into the expressions as a regular expression, after its trailing "/" are
     *  removed. A root that makes an expression invalid raises boost::regex_error. */
    DefaultAuthorizationParser(ICacheFactory& factory, const std::string& dicomWebRoot);

    /** Appends and returns true; unknown resources and host failures raise VantiroException. */
    bool Parse(AccessedResource::List& target,
               const std::string& uri,
               const std::map<std::string, std::string>& getArguments) override;

    bool IsListOfResources(const std::string& uri) const override;

    bool IsSearchOfResources(const std::string& uri) const override;

    /** Looks at the DICOMweb series and instance paths and at the DICOMweb searches only. */
    bool IsHierarchyConsistent(const std::string& uri,
                               const std::map<std::string, std::string>& getArguments) override;

    /** Appends the nine single-resource expressions (host, viewers, then DICOMweb). */
    void GetSingleResourcePatterns(std::vector<boost::regex>& target) const override;
  };
}
