#include "CircuitBreaker.h"

#include "../../Framework/MutexLock.h"

#include "../../Framework/Logging.h"

namespace VantiroPlugins
{
  CircuitBreaker::CircuitBreaker(const std::string& name,
                                 std::chrono::milliseconds failFastDuration,
                                 const ClockFunction& clock) :
    name_(name),
    failFastDuration_(failFastDuration),
    clock_(clock ? clock : ClockFunction([] { return Clock::now(); })),
    failing_(false),
    probing_(false)
  {
  }


  bool CircuitBreaker::Enter(bool& isProbe)
  {
    isProbe = false;

    if (failFastDuration_.count() <= 0)
    {
      return true;
    }

    Vantiro::MutexLock lock(mutex_);

    if (!failing_)
    {
      return true;
    }
    else if (probing_ ||
             clock_() < retryAt_)
    {
      return false;
    }
    else
    {
      probing_ = true;
      isProbe = true;
      return true;
    }
  }


  void CircuitBreaker::Leave(bool isProbe, Outcome outcome)
  {
    if (failFastDuration_.count() <= 0)
    {
      return;
    }

    bool started = false;
    bool ended = false;

    {
      Vantiro::MutexLock lock(mutex_);

      if (isProbe)
      {
        probing_ = false;
      }

      switch (outcome)
      {
        case Outcome_Answered:
          ended = failing_;
          failing_ = false;
          break;

        case Outcome_TransportFailure:
        {
          started = !failing_;
          failing_ = true;

          const Clock::time_point retryAt = clock_() + failFastDuration_;
          if (started || retryAt > retryAt_)
          {
            retryAt_ = retryAt;
          }
          break;
        }

        default:
          break;
      }
    }

    if (started)
    {
      LOG(WARNING) << "Authorization plugin: the web service at " << name_
                   << " does not answer; for " << failFastDuration_.count() / 1000.0
                   << " s new exchanges with it fail at once, then one at a time checks whether it is back";
    }
    else if (ended)
    {
      LOG(INFO) << "Authorization plugin: the web service at " << name_ << " answers again";
    }
  }


  bool CircuitBreaker::IsFailing()
  {
    Vantiro::MutexLock lock(mutex_);
    return failing_;
  }


  std::string CircuitBreaker::GetOrigin(const std::string& url)
  {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
    {
      return url;
    }

    const size_t authorityStart = scheme + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
    {
      authorityEnd = url.size();
    }

    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);

    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
      authority = authority.substr(at + 1);
    }

    return url.substr(0, authorityStart) + authority;
  }
}
