/*
 * Holds a cached text and builds its parsed form on demand, with one once-flag guarding the form
 * for both constructors and readers.
 */
#include "CachedValue.h"

#include <utility>

namespace VantiroPlugins
{
  CachedValue::CachedValue(std::string text) :
    text_(std::move(text))
  {
  }


  CachedValue::CachedValue(std::string text, std::unique_ptr<const ICachedForm> form) :
    text_(std::move(text))
  {
    // Using up the flag here keeps GetForm from calling make, even when form is null.
    std::call_once(formMade_, [&] { form_ = std::move(form); });
  }


  const ICachedForm* CachedValue::GetForm(const FormMaker& make) const
  {
    // If make raises, the flag stays unset and the next call tries again.
    std::call_once(formMade_, [&] { form_ = make(text_); });
    return form_.get();
  }
}
