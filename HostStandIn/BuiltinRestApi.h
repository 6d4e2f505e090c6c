/**
 * The host's built-in REST API over a DicomStore, as services 3001 and 3002
 * reach it and as the dev host serves it: GET "/system", "/<level>" (with
 * "expand": the resources), "/<level>/<id>", "/<level>/<id>/labels",
 * "/<level>/<id>/labels/<label>", "/tools/labels"; POST "/tools/lookup" and
 * "/tools/find"; PUT and DELETE "/<level>/<id>/labels/<label>"; DELETE
 * "/<level>/<id>" (reported through the deletion callback). Unknown resources
 * and routes answer 17 (status 404, or 405 for a known route with another
 * method), malformed find queries 8 (status 400).
 *
 * Thread-safe: it keeps no state of its own; the store locks itself and the
 * two callbacks must be callable from any thread.
 */
#pragma once

#include "DicomStore.h"
#include "StandInHost.h"

#include <functional>
#include <string>

namespace HostStandIn
{
  class BuiltinRestApi
  {
  public:
    typedef std::function<std::string()> VersionSource;
    typedef std::function<void(Level level, const std::string& id)> DeletionListener;

    BuiltinRestApi(DicomStore& store, VersionSource version, DeletionListener onDeleted);

    BuiltinAnswer Handle(VantiroPluginHttpMethod method, const std::string& uri,
                         const std::string& body, const Pairs& getArguments) const;

  private:
    DicomStore& store_;
    VersionSource version_;
    DeletionListener onDeleted_;

    BuiltinAnswer HandleTools(VantiroPluginHttpMethod method, const std::string& tool, const std::string& body) const;
    BuiltinAnswer HandleLevel(VantiroPluginHttpMethod method, Level level, const std::string& uri,
                              const Pairs& getArguments) const;
    BuiltinAnswer HandleResource(VantiroPluginHttpMethod method, Level level,
                                 const std::vector<std::string>& segments) const;
  };
}
