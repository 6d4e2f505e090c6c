/**
 * The label-filtered DICOMweb search: one REST callback for the study, series
 * and instance searches below the configured search root (SearchPath). The
 * running Authorizer decides who may have which part of the answer; the
 * search itself runs on the host's find with labels and its resource reads,
 * and is answered in the DICOM JSON model ("application/dicom+json"), with the
 * paging counted over the restricted result. A query that the search cannot
 * run is answered 400, a caller that may not search is refused
 * (ForbiddenAccess).
 *
 * Registered through the barrier Internals::Protect and Internals::Audited;
 * keeps no state between calls and runs on host threads, several at once.
 */
#pragma once

#include "../Decision/Decision.h"

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  /** call is the Decision of this call (Internals::Audited). */
  void FilteredSearch(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request,
                      Decision& call);
}
