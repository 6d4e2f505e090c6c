/**
 * The URI parser over arbitrary DICOMweb roots, stores and host answers (the
 * URI-parser fuzzer keeps to the sample store and well-formed answers). Besides the sanitizers, it checks that Parse either
 * appends a resource list or raises VantiroException (a runtime error of the
 * expression library is allowed only under a root of the input's own); that a
 * system-level entry comes alone and carries the path without its trailing
 * "/"; and, when the host answers from a consistent store, that a second,
 * warm-cache Parse gives the same list.
 *
 * Lines: "W root" the DICOMweb root; "P id uid=labels", "S id parent uid=labels",
 * "R id parent uid=labels", "N id parent uid=labels" add a patient, study,
 * series or instance (labels separated by ","); "G name=value" a GET argument;
 * "A /uri=json" a canned answer of the host REST API; "E code" makes every
 * REST read fail with that code. The URI is the body after "---".
 */

#include "Support/FuzzInput.h"

#include "Framework/VantiroException.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Tests/Support/TestHost.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

using namespace VantiroPlugins;

namespace
{
  void Check(bool condition)
  {
    if (!condition)
    {
      abort();
    }
  }

  std::set<std::string> ReadLabels(const std::string& text)
  {
    // Labels of the host are never empty and never hold ","
    std::set<std::string> labels;
    std::istringstream stream(text);
    std::string label;
    while (std::getline(stream, label, ','))
    {
      if (!label.empty())
      {
        labels.insert(label);
      }
    }
    return labels;
  }

  void AddToStore(HostStandIn::DicomStore& store, const VantiroFuzz::FuzzLine& line)
  {
    std::istringstream words(line.name);
    std::string id, parent, uid;
    words >> id;
    if (line.tag != 'P')
    {
      words >> parent;
    }
    words >> uid;

    const std::set<std::string> labels = ReadLabels(line.value);

    try
    {
      switch (line.tag)
      {
        case 'P': store.AddPatient(id, uid, labels); break;
        case 'S': store.AddStudy(id, parent, uid, labels); break;
        case 'R': store.AddSeries(id, parent, uid, labels); break;
        case 'N': store.AddInstance(id, parent, uid, labels); break;
        default: break;
      }
    }
    catch (std::invalid_argument&)
    {
      // a duplicate or an orphan: the store refuses it, the input goes on
    }
  }

  std::string RemoveTrailingSlashes(std::string text)
  {
    while (!text.empty() && text.back() == '/')
    {
      text.pop_back();
    }
    return text;
  }

  void CheckList(const AccessedResource::List& resources, const std::string& uri)
  {
    for (const AccessedResource& resource : resources)
    {
      Check(resource.GetLevel() <= AccessLevel_System);

      if (resource.GetLevel() == AccessLevel_System)
      {
        Check(resources.size() == 1);
        Check(resource.GetVantiroId() == RemoveTrailingSlashes(uri));
        Check(resource.GetLabels().empty());
      }
      else
      {
        resource.GetDicomUid();
      }
    }
  }

  bool SameLists(const AccessedResource::List& a, const AccessedResource::List& b)
  {
    if (a.size() != b.size())
    {
      return false;
    }

    for (AccessedResource::List::const_iterator i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    {
      if (i->GetLevel() != j->GetLevel() ||
          i->GetVantiroId() != j->GetVantiroId() ||
          i->GetLabels() != j->GetLabels() ||
          (i->GetLevel() != AccessLevel_System && i->GetDicomUid() != j->GetDicomUid()))
      {
        return false;
      }
    }

    return true;
  }
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VantiroFuzz::FuzzInput input(data, size);

  VantiroTests::TestHost& core = VantiroTests::TestHost::Get();
  core.Reset();

  std::string root = "/dicom-web/";
  bool customRoot = false;
  bool consistent = true;
  std::map<std::string, std::string> getArguments;

  for (const VantiroFuzz::FuzzLine& line : input.GetLines())
  {
    switch (line.tag)
    {
      case 'W':
        root = line.hasValue ? line.value : line.name;
        customRoot = true;
        break;

      case 'P': case 'S': case 'R': case 'N':
        AddToStore(core.GetStore(), line);
        break;

      case 'G':
        getArguments[line.name] = line.value;
        break;

      case 'A':
        core.SetCannedGet(line.name, line.value);
        consistent = false;
        break;

      case 'E':
        core.GetHost().SetServiceError(HostService_RestApiGet, std::atoi(line.name.c_str()));
        consistent = false;
        break;

      default:
        break;
    }
  }

  const std::string uri = input.GetBody();

  MemoryCache::Factory factory(50);
  std::unique_ptr<DefaultAuthorizationParser> parser;
  try
  {
    parser = std::make_unique<DefaultAuthorizationParser>(factory, root);
  }
  catch (boost::regex_error&)
  {
    Check(customRoot);
    return 0;
  }

  AccessedResource::List cold;
  try
  {
    Check(parser->Parse(cold, uri, getArguments));
  }
  catch (Vantiro::VantiroException&)
  {
    return 0;
  }
  catch (std::runtime_error&)
  {
    Check(customRoot);   // an expression of the input's own may be too complex to run
    return 0;
  }

  CheckList(cold, uri);

  if (consistent)
  {
    AccessedResource::List warm;
    Check(parser->Parse(warm, uri, getArguments));
    Check(SameLists(cold, warm));
  }

  return 0;
}
