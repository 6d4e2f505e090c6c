/**
 * One value of a cache, shared by the cache and its readers: its text and,
 * once a reader made it, what the text reads as (ICachedForm). A hit hands
 * out the value itself, so every reader of the same entry gets the same form
 * without a copy; a value stored again under the key is a new value.
 *
 * Thread-safe: the text never changes after construction; the form is made at
 * most once (std::call_once) and only read afterwards.
 */
#pragma once

#include "ICachedForm.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace VantiroPlugins
{
  class CachedValue
  {
  public:
    /** Makes the form of a text; null when the text has none. May raise: nothing is kept then. */
    typedef std::function<std::unique_ptr<const ICachedForm>(const std::string& text)> FormMaker;

  private:
    const std::string text_;
    mutable std::once_flag formMade_;
    mutable std::unique_ptr<const ICachedForm> form_;

  public:
    explicit CachedValue(std::string text);

    /** A value whose form is already made (form may be null: the text has none). */
    CachedValue(std::string text, std::unique_ptr<const ICachedForm> form);

    CachedValue(const CachedValue&) = delete;
    CachedValue& operator=(const CachedValue&) = delete;

    const std::string& GetText() const { return text_; }

    /** The form of the text: made by make on the first call that returns, the same on every
     *  later call (make is not called again); null when the text has none. */
    const ICachedForm* GetForm(const FormMaker& make) const;
  };
}
