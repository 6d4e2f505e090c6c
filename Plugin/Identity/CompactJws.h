/**
 * A token in the JWS compact form (three base64url parts joined by "."),
 * split and decoded without any check of its signature: its protected
 * header and its payload as JSON objects. Only what the verification needs
 * to choose a provider and a key is read from it before the signature is
 * checked; the claims that decide come from what cjose verified.
 *
 * A plain value, used by one thread at a time.
 */
#pragma once

#include <json/value.h>

#include <string>

namespace VantiroPlugins
{
  class CompactJws
  {
  public:
    Json::Value header;
    Json::Value payload;   // not verified

    /** Whether token has the shape of a compact JWS: two ".", base64url characters only. */
    static bool HasShape(const std::string& token);

    /** false when token is not a compact JWS whose header and payload are JSON objects. */
    static bool Parse(CompactJws& target, const std::string& token);

    /** Whether text is base64url as JOSE writes it: not empty, its alphabet only (no padding), of a
     *  length that decodes to whole bytes. cjose's decoder must be given nothing else (it aborts on
     *  some padded texts). */
    static bool IsBase64Url(const char* text, size_t size);

    /** The base64url text decoded; false when it is not base64url. */
    static bool DecodeBase64Url(std::string& target, const char* text, size_t size);
  };
}
