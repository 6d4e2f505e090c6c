/**
 * Checks the HTTP basic authentication of the requests that reach the sample
 * authorization web service. Without configured credentials every request is
 * accepted; with them, a request must carry exactly that user name and
 * password (compared in constant time).
 *
 * Immutable after construction: any thread may call IsAccepted.
 */
#pragma once

#include <string>

namespace VantiroSamples
{
  class BasicAuthChecker
  {
  public:
    BasicAuthChecker() = default;
    BasicAuthChecker(const std::string& username, const std::string& password);

    bool IsEnabled() const { return enabled_; }

    /** headerValue is the whole "Authorization" header ("" when absent). */
    bool IsAccepted(const std::string& headerValue) const;

    /** Standard base64 (with padding); false on any other character or a bad length. */
    static bool DecodeBase64(std::string& target, const std::string& source);

  private:
    bool enabled_ = false;
    std::string expected_;  // "username:password"
  };
}
