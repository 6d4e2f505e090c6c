/**
 * The exchanges of the plug-in with an identity provider: a JSON document
 * read with GET (its metadata, its key set) and a form sent with POST (an
 * introspection), over the plug-in's HTTP client with the web service's
 * certificate authorities and timeout, TLS verified, a bounded answer size,
 * and nothing else of the web service's transport (neither its account, nor
 * its headers, nor its client certificate). Inside a decision, an exchange
 * gets only what is left of the decision's time budget.
 *
 * Immutable after construction: any number of threads may use one object.
 */
#pragma once

#include "../../Framework/WebServiceParameters.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace VantiroPlugins
{
  class ProviderDocuments
  {
  private:
    Vantiro::WebServiceParameters transport_;

  public:
    /** caBundle and timeout as the web service's; maximumSize bytes for an answer body. */
    ProviderDocuments(const std::string& caBundle, uint32_t timeoutSeconds, uint64_t maximumSize);

    /** GET of a JSON object; maxAge gets the seconds of the answer's "Cache-Control: max-age"
     *  (0 without one). False with failure (a short text, for the log) when there is no such answer. */
    bool Get(Json::Value& document, unsigned int& maxAge, std::string& failure, const std::string& url) const;

    /** POST of a form (already encoded) with HTTP basic authentication; the same answers. */
    bool Post(Json::Value& document, std::string& failure, const std::string& url, const std::string& form,
              const std::string& username, const std::string& password) const;

    /** A JSON object of at most the size given, parsed strictly (no comments, a bounded depth);
     *  false for anything else, never a throw. */
    static bool ParseObject(Json::Value& target, const char* data, size_t size);

    /** text for a form: unreserved characters kept, the others as %XX. */
    static std::string EncodeFormValue(const std::string& text);
  };
}
