/*
 * Builds, copies and logs the exception value. The two constructors without a text leave the
 * details absent and never log; the two that take one store it first and then, on request, write
 * it through LogNow(). The HTTP status is either given by the caller or derived from the error
 * code. Copying duplicates the text, since a unique_ptr cannot be shared, and clears the logged
 * mark.
 */
#include "VantiroException.h"

#include "Logging.h"

namespace Vantiro
{
  void VantiroException::LogNow() const
  {
    LOG(ERROR) << What() << ": " << GetDetails();
  }


  VantiroException::VantiroException(ErrorCode errorCode) :
    errorCode_(errorCode),
    httpStatus_(ConvertErrorCodeToHttpStatus(errorCode)),
    logged_(false)
  {
  }


  VantiroException::VantiroException(ErrorCode errorCode, const std::string& details, bool log) :
    errorCode_(errorCode),
    httpStatus_(ConvertErrorCodeToHttpStatus(errorCode)),
    logged_(log),
    details_(std::make_unique<std::string>(details))
  {
    // details_ is already filled at this point, which LogNow() needs because it reads the text
    // through GetDetails().
    if (log)
    {
      LogNow();
    }
  }


  VantiroException::VantiroException(ErrorCode errorCode, HttpStatus httpStatus) :
    errorCode_(errorCode),
    httpStatus_(httpStatus),
    logged_(false)
  {
  }


  VantiroException::VantiroException(ErrorCode errorCode, HttpStatus httpStatus,
                                     const std::string& details, bool log) :
    errorCode_(errorCode),
    httpStatus_(httpStatus),
    logged_(log),
    details_(std::make_unique<std::string>(details))
  {
    if (log)
    {
      LogNow();
    }
  }


  // Catching by value runs this copy, so HasBeenLogged() then answers false; catching by reference
  // keeps the mark.
  VantiroException::VantiroException(const VantiroException& other) :
    errorCode_(other.errorCode_),
    httpStatus_(other.httpStatus_),
    logged_(false)
  {
    if (other.details_)
    {
      details_ = std::make_unique<std::string>(*other.details_);
    }
  }


  VantiroException& VantiroException::operator=(const VantiroException& other)
  {
    if (this != &other)
    {
      errorCode_ = other.errorCode_;
      httpStatus_ = other.httpStatus_;
      logged_ = false;

      if (other.details_)
      {
        details_ = std::make_unique<std::string>(*other.details_);
      }
      else
      {
        details_.reset();
      }
    }

    return *this;
  }


  const char* VantiroException::What() const
  {
    return EnumerationToString(errorCode_);
  }


  // The pointer is valid only while this object lives and is not assigned to.
  const char* VantiroException::GetDetails() const
  {
    return details_ ? details_->c_str() : "";
  }
}
