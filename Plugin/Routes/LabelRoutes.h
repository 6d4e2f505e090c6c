/**
 * The label-restricted routes that replace the host's: "/tools/find" (POST), "/tools/labels" (GET).
 * Registered through the barrier Internals::Protect and Internals::Audited, to
 * which each returns, in call, what it decided; they keep no state and run
 * on host threads, several at once. Refusals and errors raise VantiroException.
 * Both forward to the host's own routes of the same names through the built-in
 * REST API, which never reaches these callbacks again.
 */
#pragma once

#include "../Decision/Decision.h"
#include "../WebService/IAuthorizationService.h"

#include "../../PluginWrapper/IRestCallObserver.h"
#include "../../PluginWrapper/VantiroPluginInterface.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace VantiroPlugins
{
  void ToolsFind(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                 Decision& call);
  void ToolsLabels(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                   Decision& call);

  /** Restricts the "Labels" / "LabelsConstraint" part of a study-level find query to the
   *  user's authorized labels, or raises ForbiddenAccess (BadFileFormat for malformed members). */
  void AdjustToolsFindQueryLabels(Json::Value& query, const IAuthorizationService::UserProfile& profile);

  /** The first of "StudyInstanceUID", "0020,000d", "0020,000D", "0020000D" in the member "Query";
   *  false when there is none. */
  bool GetStudyInstanceUIDFromQuery(std::string& studyInstanceUid, const Json::Value& query);

  /** Host identifiers of the studies with this StudyInstanceUID, through the host's "/tools/lookup"
   *  (reported to hostCalls, if any). */
  void GetStudyVantiroIdFromStudyInstanceUID(std::vector<std::string>& ids, const std::string& studyInstanceUid,
                                             IRestCallObserver* hostCalls = nullptr);
}
