/*
 * Decides which resources a request path touches by running it against a table of regular
 * expressions, built once in the constructor. Parse takes the first row that matches and whose
 * action accepts the request, and the action appends the resources; when no row does, the path
 * becomes one system-level resource. The other queries walk the same table but look only at rows
 * carrying their flag or check, so one row keeps everything about a route together. Match is the
 * single place where an expression meets a path.
 */
#include "DefaultAuthorizationParser.h"

#include "../../Framework/HttpToolbox.h"
#include "../../Framework/Logging.h"
#include "../../Framework/RegexMatchHint.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <string_view>

namespace VantiroPlugins
{
  namespace
  {
    // Turns "/system//" into "/system", and "/" or an empty text into an empty one. The root needs
    // this so that root plus "/studies" has a single slash between them, and the fallback in Parse
    // so that a path gives the same resource with or without its final slash.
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

    /** The text of a group, copied at once (sub_match::str() appends it character by character). */
    std::string Text(const boost::ssub_match& group)
    {
      return group.matched ? std::string(group.first, group.second) : std::string();
    }


    /** The level of a route word that the expression has matched ("patients", "studies", "series", "instances"). */
    AccessLevel GetRouteLevel(const boost::ssub_match& word)
    {
      // A view on the matched characters avoids a copy. Taking the address of the first one needs
      // a non-empty group, which the caller's expression ensures by requiring one of four words.
      const std::string_view text(&*word.first, static_cast<size_t>(word.length()));
      if (text == "patients")
      {
        return AccessLevel_Patient;
      }
      else if (text == "studies")
      {
        return AccessLevel_Study;
      }
      else if (text == "series")
      {
        return AccessLevel_Series;
      }
      else if (text == "instances")
      {
        return AccessLevel_Instance;
      }
      else
      {
        return StringToAccessLevel(Text(word));
      }
    }

    // Clears a value such as "1.2.*", after which the caller treats the argument as absent.
    // AddDicomWebSearch then falls back to a coarser level: study 1.2 with series "1.3*" becomes
    // the study 1.2.
    void IgnoreWildcards(std::string& value, const char* keyword)
    {
      if (value.find('*') != std::string::npos)
      {
        LOG(WARNING) << "Authorization plugin: unable to handle wildcards in " << keyword;
        value.clear();
      }
    }
  }


  // Runs before the object is complete, hence static; the actions receive the parser as an
  // argument at each call. Their lambdas capture nothing, which is what lets them convert to the
  // plain function pointers of UriFamily.
  std::vector<DefaultAuthorizationParser::UriFamily> DefaultAuthorizationParser::CreateFamilies(
    const std::string& dicomWebRoot)
  {
    // The root is operator configuration and is a regular expression on purpose: it is not escaped
    const std::string root = RemoveTrailingSlashes(dicomWebRoot);

    enum Scope { Host, DicomWeb };
    enum Kind { Other, SingleResource, ListOfResources, SearchOfResources };

    std::vector<UriFamily> families;

    // For DICOMweb rows the root goes in front: "/dicom-web/" and "/studies/..." give
    // "^/dicom-web/studies/...". Host rows carry their own "^". The actions read groups by number,
    // counted from the row's own expression, so the numbering relies on the root adding no
    // capturing group.
    auto add = [&families, &root] (Scope scope, Kind kind, const std::string& expression,
                                   ParseAction parse, ConsistencyCheck consistency)
    {
      const boost::regex compiled(scope == DicomWeb ? "^" + root + expression : expression);
      // At most one of the three kind flags is set. With Other none is, so the row serves Parse
      // alone and is not offered to the permission rules.
      families.push_back(UriFamily{ compiled, Vantiro::RegexPrefilter(compiled.str()), scope == DicomWeb,
                                    kind == SingleResource, kind == ListOfResources, kind == SearchOfResources,
                                    parse, consistency });
    };

    // The last group accepts any sub-path, so "/studies/0a-1b/series" resolves to the study 0a-1b
    // and "/instances/0a-1b/file" to that instance. A bare "/studies" has no identifier and is
    // left to the list row at the end.
    add(Host, SingleResource, "^/(patients|studies|series|instances)/([a-f0-9-]+)(|/.*)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          switch (GetRouteLevel(what[1]))
          {
            case AccessLevel_Patient:
              parser.AddVantiroPatient(target, Text(what[2]));
              break;
            case AccessLevel_Study:
              parser.AddVantiroStudy(target, Text(what[2]));
              break;
            case AccessLevel_Series:
              parser.AddVantiroSeries(target, Text(what[2]));
              break;
            case AccessLevel_Instance:
              parser.AddVantiroInstance(target, Text(what[2]));
              break;
            // Out of reach while the expression and GetRouteLevel know the same four words; adding
            // a word to them calls for a case here.
            default:
              throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
          }

          return true;
        }, nullptr);

    add(Host, SingleResource,
        "^/(web-viewer/series|web-viewer/is-stable-series|wsi/pyramids|wsi/tiles)/([a-f0-9-]+)(|/.*)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddVantiroSeries(target, Text(what[2]));
          return true;
        }, nullptr);

    // The first part cannot hold a dash, so it ends at the first one; the identifier runs from
    // there to the underscore, dashes included. "jpeg95-0a1b-2c3d_0" gives 0a1b-2c3d, and the
    // number after the underscore is dropped.
    add(Host, SingleResource, "^/web-viewer/instances/[a-z0-9]+-([a-f0-9-]+)_[0-9]+$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddVantiroInstance(target, Text(what[1]));
          return true;
        }, nullptr);

    // The tail is a closed list, so "/studies/1.2/series/1.3" fails here and reaches the series
    // row below.
    add(DicomWeb, SingleResource, "/studies/([.0-9]+)(|/series|/metadata|/instances)(|/)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddDicomStudy(target, Text(what[1]));
          return true;
        }, nullptr);

    add(DicomWeb, SingleResource, "/studies/([.0-9]+)/series/([.0-9]+)(|/instances|/rendered|/metadata)(|/)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddDicomSeries(target, Text(what[1]), Text(what[2]));
          return true;
        },
        [] (DefaultAuthorizationParser& parser, const boost::smatch& what, const std::map<std::string, std::string>&)
        {
          return parser.IsDicomHierarchyConsistent(Text(what[1]), Text(what[2]), "");
        });

    add(DicomWeb, SingleResource,
        "/studies/([.0-9]+)/series/([.0-9]+)/instances/([.0-9]+)(|/|/frames/.*|/rendered|/metadata|/bulk/.*)(|/)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddDicomInstance(target, Text(what[1]), Text(what[2]), Text(what[3]));
          return true;
        },
        [] (DefaultAuthorizationParser& parser, const boost::smatch& what, const std::map<std::string, std::string>&)
        {
          return parser.IsDicomHierarchyConsistent(Text(what[1]), Text(what[2]), Text(what[3]));
        });

    add(Host, SingleResource, "^/kelmar-viewer/series/([a-f0-9-]+)(|/.*)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddVantiroSeries(target, Text(what[1]));
          return true;
        }, nullptr);

    // Cannot match a path of the previous row: the order of the two is free
    add(Host, SingleResource, "^/kelmar-viewer/(images|custom-command)/([a-f0-9-]+)(|/.*)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddVantiroInstance(target, Text(what[2]));
          return true;
        }, nullptr);

    add(Host, SingleResource, "^/kelmar-viewer/studies/([a-f0-9-]+)(|/.*)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch& what,
            const std::map<std::string, std::string>&)
        {
          parser.AddVantiroStudy(target, Text(what[1]));
          return true;
        }, nullptr);

    // Kind Other, because one archive can span many resources. The request does not tell the level
    // of each identifier, which is why the unknown-resource variant is used. The set makes "a,b,a"
    // add two resources rather than three.
    add(Host, Other, "^/tools/(create-archive|create-media|create-media-extended)(|/)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch&,
            const std::map<std::string, std::string>& getArguments)
        {
          std::set<std::string> identifiers;
          Vantiro::Toolbox::SplitString(identifiers, Vantiro::HttpToolbox::GetArgument(getArguments, "resources", ""),
                                        ',');

          for (const std::string& identifier : identifiers)
          {
            parser.AddVantiroUnknownResource(target, identifier);
          }

          return true;
        }, nullptr);

    // The action may decline: a search without a usable UID or PatientID returns false, the only
    // row after this one has no action, and Parse ends at the system-level resource, for instance
    // "/dicom-web/studies".
    add(DicomWeb, SearchOfResources, "/(studies|series|instances)(|/)$",
        [] (DefaultAuthorizationParser& parser, AccessedResource::List& target, const boost::smatch&,
            const std::map<std::string, std::string>& getArguments)
        {
          return parser.AddDicomWebSearch(target, getArguments);
        },
        [] (DefaultAuthorizationParser& parser, const boost::smatch&,
            const std::map<std::string, std::string>& getArguments)
        {
          const std::string study = GetSearchValue(getArguments, "0020000D", "StudyInstanceUID");
          const std::string series = GetSearchValue(getArguments, "0020000E", "SeriesInstanceUID");
          const std::string instance = GetSearchValue(getArguments, "00080018", "SOPInstanceUID");

          // Study and series are both needed to have a pair to compare; with either missing the
          // answer is true. The instance may be empty, as in the series row.
          return (study.empty() ||
                  series.empty() ||
                  parser.IsDicomHierarchyConsistent(study, series, instance));
        });

    // Without an action the row only serves IsListOfResources; Parse turns "/patients/" into the
    // system-level resource "/patients".
    add(Host, ListOfResources, "^/(patients|studies|series|instances)(|/)$", nullptr, nullptr);

    return families;
  }


  DefaultAuthorizationParser::DefaultAuthorizationParser(ICacheFactory& factory,
                                                         const std::string& dicomWebRoot,
                                                         IRestCallObserver* hostCalls,
                                                         uint32_t labelsValidity) :
    AuthorizationParserBase(factory, hostCalls, labelsValidity),
    families_(CreateFamilies(dicomWebRoot))
  {
  }


  // The result points to the hint's match or to local, so it must not outlive either. When the
  // hint answers, local stays unfilled: callers have to read the returned pointer and not their
  // own variable.
  const boost::smatch* DefaultAuthorizationParser::Match(const std::string& uri, boost::smatch& local,
                                                         const UriFamily& family,
                                                         const Vantiro::RegexMatchHint* hint)
  {
    // A path that does not begin as every match of the row does cannot match it, nor have been matched by it
    if (!family.prefilter.MayMatch(uri))
    {
      return nullptr;
    }

    // The filter has often just matched the same expression on this path (a permission rule)
    if (hint != nullptr)
    {
      if (const boost::smatch* match = hint->Get(uri, family.expression))
      {
        return match;
      }
    }

    return (boost::regex_match(uri, local, family.expression) ? &local : nullptr);
  }



  // Picks the finest level that the arguments fully describe. StudyInstanceUID=1.2 with
  // SOPInstanceUID=1.4 but no series adds the study 1.2. A series or instance without a study is
  // not used: PatientID decides then, or the search is declined.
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

    // Goes from fine to coarse: the study test would also hold for a request naming all three
    // UIDs, and has to come after the narrower ones.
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
    const Vantiro::RegexMatchHint* hint = Vantiro::RegexMatchHint::Current();

    for (const UriFamily& family : families_)
    {
      if (family.parse == nullptr)
      {
        continue;
      }

      boost::smatch what;
      const boost::smatch* match = Match(uri, what, family, hint);
      if (match != nullptr &&
          family.parse(*this, target, *match, getArguments))
      {
        return true;
      }
    }

    // No row took the path: the level is system, the path itself serves as identifier, and the
    // remaining fields stay empty.
    target.push_back(AccessedResource(AccessLevel_System, RemoveTrailingSlashes(uri), "", std::set<std::string>()));
    return true;
  }


  bool DefaultAuthorizationParser::IsListOfResources(const std::string& uri) const
  {
    const Vantiro::RegexMatchHint* hint = Vantiro::RegexMatchHint::Current();

    for (const UriFamily& family : families_)
    {
      boost::smatch what;
      if (family.listOfResources &&
          Match(uri, what, family, hint) != nullptr)
      {
        return true;
      }
    }

    return false;
  }


  bool DefaultAuthorizationParser::IsSearchOfResources(const std::string& uri) const
  {
    const Vantiro::RegexMatchHint* hint = Vantiro::RegexMatchHint::Current();

    for (const UriFamily& family : families_)
    {
      boost::smatch what;
      // The arguments play no part: a search is recognised by its path even when Parse would
      // decline it.
      if (family.searchOfResources &&
          Match(uri, what, family, hint) != nullptr)
      {
        return true;
      }
    }

    return false;
  }


  // The first matching row that has a check decides alone. A path such as
  // "/dicom-web/studies/1.2/series/1.3/metadata" ends in IsDicomHierarchyConsistent("1.2", "1.3",
  // ""); paths without such a row give true.
  bool DefaultAuthorizationParser::IsHierarchyConsistent(const std::string& uri,
                                                         const std::map<std::string, std::string>& getArguments)
  {
    const Vantiro::RegexMatchHint* hint = Vantiro::RegexMatchHint::Current();

    for (const UriFamily& family : families_)
    {
      if (family.consistency == nullptr)
      {
        continue;
      }

      boost::smatch what;
      if (const boost::smatch* match = Match(uri, what, family, hint))
      {
        return family.consistency(*this, *match, getArguments);
      }
    }

    return true;
  }


  // Two passes are needed because the table mixes the groups: the kelmar-viewer rows stand after
  // the DICOMweb ones.
  void DefaultAuthorizationParser::GetSingleResourcePatterns(std::vector<boost::regex>& target) const
  {
    // The host and viewer families first, then the DICOMweb ones
    for (bool underDicomWebRoot : { false, true })
    {
      for (const UriFamily& family : families_)
      {
        if (family.singleResource &&
            family.underDicomWebRoot == underDicomWebRoot)
        {
          target.push_back(family.expression);
        }
      }
    }
  }
}
