/**
 * The one exception type of the plug-in and its framework.
 *
 * Carries an ErrorCode, the HTTP status that stands for it and optional
 * details. A constructor given details and the logging flag writes one ERROR
 * line at once, so callers never log such an exception again. A copy starts
 * "not logged". It is a value: no shared state, safe on any thread.
 */
#pragma once

#include "Enumerations.h"

#include <memory>
#include <string>

namespace Vantiro
{
  class VantiroException
  {
  private:
    ErrorCode errorCode_;
    HttpStatus httpStatus_;
    bool logged_;
    std::unique_ptr<std::string> details_;

    void LogNow() const;

  public:
    explicit VantiroException(ErrorCode errorCode);
    VantiroException(ErrorCode errorCode, const std::string& details, bool log);
    VantiroException(ErrorCode errorCode, HttpStatus httpStatus);
    VantiroException(ErrorCode errorCode, HttpStatus httpStatus, const std::string& details, bool log);
    VantiroException(const VantiroException& other);
    VantiroException& operator=(const VantiroException& other);

    ErrorCode GetErrorCode() const { return errorCode_; }
    HttpStatus GetHttpStatus() const { return httpStatus_; }

    /** Text of the error code (EnumerationToString). */
    const char* What() const;

    /** True when details are present, even if empty. */
    bool HasDetails() const { return details_ != nullptr; }

    /** The details, or "" when absent. */
    const char* GetDetails() const;

    bool HasBeenLogged() const { return logged_; }
  };
}
