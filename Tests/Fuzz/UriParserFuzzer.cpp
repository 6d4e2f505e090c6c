/**
 * The URI parser over the stand-in host's sample store: arbitrary paths and
 * GET arguments, with cache invalidations and store deletions in between,
 * through small caches so that entries are evicted all the time.
 *
 * Lines: "U PATH" parses PATH with the GET arguments given so far;
 * "G NAME=VALUE" adds a GET argument; "I LEVEL=ID" invalidates a cached
 * resource (LEVEL: patients, studies, series, instances); "X LEVEL=ID"
 * removes it from the store; "F get=CODE" / "F lookup=CODE" make the host's
 * REST GET or its UID lookups fail with CODE from then on. A parse must answer true or raise
 * VantiroException; without removals, every resource it names is in the store.
 */

#include "Tests/Support/TestHost.h"
#include "Support/FuzzInput.h"

#include "Framework/VantiroException.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Caches/MemoryCache.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using namespace VantiroPlugins;

namespace
{
  std::unique_ptr<DefaultAuthorizationParser> parser_;

  const VantiroPluginService LOOKUPS[] = {
    HostService_LookupPatient, HostService_LookupStudy, HostService_LookupSeries, HostService_LookupInstance
  };


  void Check(bool condition)
  {
    if (!condition)
    {
      abort();
    }
  }


  bool IsInStore(const AccessedResource& resource)
  {
    if (resource.GetLevel() == AccessLevel_System)
    {
      return true;
    }

    return VantiroTests::TestHost::Get().GetHost().GetStore().Exists(
      static_cast<HostStandIn::Level>(resource.GetLevel()), resource.GetVantiroId());
  }
}


extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  VantiroTests::TestHost::Get().ResetForLongRun();
  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VantiroTests::TestHost& host = VantiroTests::TestHost::Get();
  host.ForgetCalls();

  if (!parser_)
  {
    // Caches of 3 entries: the sample hierarchy alone does not fit. The parser
    // lives across inputs, as in the host, so its caches carry entries from
    // one input to the next.
    MemoryCache::Factory factory(3);
    parser_.reset(new DefaultAuthorizationParser(factory, "/dicom-web/"));
  }

  VantiroFuzz::FuzzInput input(data, size);
  std::map<std::string, std::string> getArguments;
  bool removed = false;
  bool failing = false;

  for (const VantiroFuzz::FuzzLine& line : input.GetLines())
  {
    HostStandIn::Level level;

    switch (line.tag)
    {
      case 'G':
        getArguments[line.name] = line.value;
        break;

      case 'I':
        if (HostStandIn::DicomStore::ParseLevelWord(level, line.name))
        {
          parser_->Invalidate(static_cast<Vantiro::ResourceType>(level + 1), line.value);
        }
        break;

      case 'X':
        if (HostStandIn::DicomStore::ParseLevelWord(level, line.name))
        {
          host.GetHost().GetStore().Remove(level, line.value);
          removed = true;
        }
        break;

      case 'F':
      {
        const VantiroPluginErrorCode code = static_cast<VantiroPluginErrorCode>(atoi(line.value.c_str()));
        if (line.name == "get")
        {
          host.GetHost().SetServiceError(HostService_RestApiGet, code);
          failing = true;
        }
        else if (line.name == "lookup")
        {
          for (VantiroPluginService service : LOOKUPS)
          {
            host.GetHost().SetServiceError(service, code);
          }
          failing = true;
        }
        break;
      }

      case 'U':
      {
        AccessedResource::List resources;
        try
        {
          Check(parser_->Parse(resources, line.text, getArguments));
        }
        catch (const Vantiro::VantiroException&)
        {
          // An unknown resource or a host failure: the filter refuses.
          continue;
        }

        for (const AccessedResource& resource : resources)
        {
          Check(removed || failing || IsInStore(resource));
        }

        parser_->IsListOfResources(line.text);
        break;
      }

      default:
        break;
    }
  }

  if (failing)
  {
    host.GetHost().SetServiceError(HostService_RestApiGet, 0);
    for (VantiroPluginService service : LOOKUPS)
    {
      host.GetHost().SetServiceError(service, 0);
    }
  }

  if (removed)
  {
    host.RestoreSampleStore();  // the next input starts from the whole sample store again
  }

  return 0;
}
