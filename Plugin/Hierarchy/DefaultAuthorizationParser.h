/**
 * The URI parser of the plug-in: maps the request paths of the host REST API,
 * of DICOMweb (under a configured root), of the viewers and of the archive
 * routes onto the resources they touch, through one table of URI families
 * (a regular expression matched against the whole path and what a match
 * means), tried in order. A path that names no single resource becomes one
 * system-level resource carrying the path.
 *
 * Thread-safety: the table is built in the constructor and only read
 * afterwards (each match keeps its results on the caller's stack), so every
 * operation runs on any number of threads at once without a lock of its own;
 * the hierarchy cache of the base is safe for concurrent use and reads a
 * resource missing from it once for all the requests that need it at the time.
 */
#pragma once

#include "AuthorizationParserBase.h"
#include "../../Framework/RegexMatchHint.h"
#include "../../Framework/RegexPrefilter.h"

#include <boost/regex.hpp>

#include <vector>

namespace VantiroPlugins
{
  class DefaultAuthorizationParser : public AuthorizationParserBase
  {
  private:
    /** What a matched URI family resolves into; false sends the path on to the next families. */
    typedef bool (*ParseAction)(DefaultAuthorizationParser& parser,
                                AccessedResource::List& target,
                                const boost::smatch& what,
                                const std::map<std::string, std::string>& getArguments);

    /** Whether the resources a matched URI family names belong together. */
    typedef bool (*ConsistencyCheck)(DefaultAuthorizationParser& parser,
                                     const boost::smatch& what,
                                     const std::map<std::string, std::string>& getArguments);

    /** One row of the table: an expression matched against the whole path and what a match means. */
    struct UriFamily
    {
      boost::regex expression;
      Vantiro::RegexPrefilter prefilter;      // what every match begins with, to skip rows that cannot match
      bool underDicomWebRoot;
      bool singleResource;                    // offered to the permission rules as naming one resource
      bool listOfResources;
      bool searchOfResources;
      ParseAction parse;                      // nullptr: Parse passes over the row
      ConsistencyCheck consistency;           // nullptr: IsHierarchyConsistent passes over the row
    };

    /** The URI families in the order Parse tries them; never changed after construction. */
    const std::vector<UriFamily> families_;

    static std::vector<UriFamily> CreateFamilies(const std::string& dicomWebRoot);

    /** The match of the row on uri, null when the row does not match: after the cheap test of the row's prefilter,
     *  the one this thread has just made (hint, the thread's RegexMatchHint), else regex_match into local. */
    static const boost::smatch* Match(const std::string& uri, boost::smatch& local, const UriFamily& family,
                                      const Vantiro::RegexMatchHint* hint);

    /** False when the arguments name no resource. */
    bool AddDicomWebSearch(AccessedResource::List& target,
                           const std::map<std::string, std::string>& getArguments);

  public:
    /** The DICOMweb root is inserted into the expressions as a regular expression, after its trailing "/" are
     *  removed. A root that makes an expression invalid raises boost::regex_error. */
    /** The host calls it makes are reported to hostCalls, if any (which outlives it). Labels are kept
     *  labelsValidity seconds (0: never). */
    DefaultAuthorizationParser(ICacheFactory& factory, const std::string& dicomWebRoot,
                               IRestCallObserver* hostCalls = nullptr, uint32_t labelsValidity = 60);

    /** Appends and returns true; unknown resources and host failures raise VantiroException. */
    bool Parse(AccessedResource::List& target,
               const std::string& uri,
               const std::map<std::string, std::string>& getArguments) override;

    bool IsListOfResources(const std::string& uri) const override;

    bool IsSearchOfResources(const std::string& uri) const override;

    /** Looks at the DICOMweb series and instance paths and at the DICOMweb searches only. */
    bool IsHierarchyConsistent(const std::string& uri,
                               const std::map<std::string, std::string>& getArguments) override;

    /** Appends the single-resource expressions: those of the host and viewers, then the DICOMweb ones. */
    void GetSingleResourcePatterns(std::vector<boost::regex>& target) const override;
  };
}
