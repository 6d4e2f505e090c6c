/**
 * Owner of one NUL-terminated text that the host allocated; released with the
 * host's Free when it goes out of scope. One per operation, never shared.
 */
#pragma once

#include <json/value.h>

namespace VantiroPlugins
{
  class VantiroString
  {
  private:
    char* str_;

  public:
    VantiroString();
    ~VantiroString();

    VantiroString(const VantiroString&) = delete;
    VantiroString& operator=(const VantiroString&) = delete;

    /** Releases the text held, then takes ownership of text (null leaves it empty). */
    void Assign(char* text);

    void Clear();

    const char* GetContent() const { return str_; }

    /** Empty raises InternalError; unparsable raises BadFileFormat. */
    void ToJsonWithoutComments(Json::Value& target) const;
  };
}
