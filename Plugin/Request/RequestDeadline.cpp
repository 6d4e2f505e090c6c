#include "RequestDeadline.h"

#include <algorithm>

namespace VantiroPlugins
{
  namespace
  {
    struct State
    {
      unsigned int depth = 0;
      bool started = false;
      RequestDeadline::Clock::time_point deadline;
      unsigned int exchanges = 0;
      bool limitReached = false;
      bool unanswered = false;
    };

    thread_local State state_;
  }


  RequestDeadline::Scope::Scope()
  {
    if (state_.depth == 0)
    {
      state_.started = false;
      state_.exchanges = 0;
      state_.limitReached = false;
      state_.unanswered = false;
    }

    state_.depth++;
  }


  RequestDeadline::Scope::~Scope()
  {
    state_.depth--;

    if (state_.depth == 0)
    {
      state_.started = false;
    }
  }


  bool RequestDeadline::Reserve(std::chrono::milliseconds& allowed, std::chrono::milliseconds timeout)
  {
    if (state_.depth == 0)
    {
      allowed = timeout;
      return true;
    }

    const Clock::time_point now = Clock::now();

    if (!state_.started)
    {
      state_.started = true;
      state_.deadline = now + timeout;
      allowed = timeout;
      return true;
    }

    if (now >= state_.deadline)
    {
      return false;
    }

    allowed = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(state_.deadline - now));
    if (allowed.count() <= 0)
    {
      return false;
    }

    return true;
  }


  bool RequestDeadline::HasReachedExchangeLimit()
  {
    return state_.depth > 0 && state_.limitReached;
  }


  void RequestDeadline::NoteUnanswered()
  {
    if (state_.depth > 0)
    {
      state_.unanswered = true;
    }
  }


  bool RequestDeadline::HasUnanswered()
  {
    return state_.depth > 0 && state_.unanswered;
  }


  bool RequestDeadline::CountExchange(unsigned int maximum, bool& isFirstRefusal)
  {
    isFirstRefusal = false;

    if (state_.depth == 0 ||
        maximum == 0)
    {
      return true;
    }

    if (state_.exchanges >= maximum)
    {
      isFirstRefusal = !state_.limitReached;
      state_.limitReached = true;
      return false;
    }

    state_.exchanges++;
    return true;
  }


  bool RequestDeadline::HasExpired()
  {
    return (state_.depth > 0 &&
            state_.started &&
            Clock::now() >= state_.deadline);
  }


  bool RequestDeadline::GetDeadline(Clock::time_point& deadline)
  {
    if (state_.depth > 0 &&
        state_.started)
    {
      deadline = state_.deadline;
      return true;
    }
    else
    {
      return false;
    }
  }
}
