/**
 * Run a piece of code and hand back what VantiroException it raised, so that
 * tests can compare error codes in a table of cases. Pure functions.
 */
#pragma once

#include "Framework/VantiroException.h"

#include <gtest/gtest.h>

#include <functional>

namespace VantiroTests
{
  /** The code of the exception that f raised, ErrorCode_Success when it raised none; when
   *  hasDetails is given, it tells whether the exception carried details. */
  inline Vantiro::ErrorCode ErrorCodeOf(const std::function<void()>& f, bool* hasDetails = nullptr)
  {
    try
    {
      f();
    }
    catch (const Vantiro::VantiroException& e)
    {
      if (hasDetails != nullptr)
      {
        *hasDetails = e.HasDetails();
      }
      return e.GetErrorCode();
    }
    return Vantiro::ErrorCode_Success;
  }

  /** The exception that f raised; fails the test when it raises none. */
  inline Vantiro::VantiroException Raised(const std::function<void()>& f)
  {
    try
    {
      f();
    }
    catch (const Vantiro::VantiroException& e)
    {
      return e;
    }

    ADD_FAILURE() << "no VantiroException was raised";
    return Vantiro::VantiroException(Vantiro::ErrorCode_Success);
  }

  /** The code of the exception that f raised; fails the test when it raises none. */
  inline Vantiro::ErrorCode RaisedCode(const std::function<void()>& f)
  {
    return Raised(f).GetErrorCode();
  }
}
