/*
 * Sorts the error answers of Redis into kinds, counts them, and gathers repeated refusals into
 * episodes, each logged once at its start and once at its end. Answers come in through Observe,
 * and the outcome of opening a connection through ObserveConnection; from there errors go to
 * Refused and successes to Accepted. Refused notes which commands an episode has hit, and Accepted
 * ends it when one of those commands works again. The mutex guards the episodes, while the atomic
 * refusing_ lets Accepted return without locking when no episode is running.
 */
#include "RedisRefusals.h"

#include "../../Framework/Logging.h"
#include "../../Framework/MutexLock.h"

#include <cstring>
#include <strings.h>

namespace VantiroPlugins
{
  namespace
  {
    typedef RedisRefusals::Counters Counters;

    // How RedisConnection::Open reports an error answer to its set-up
    const char* const ANSWERED = "Redis answered: ";

    // Enough of Redis' words to tell the cause; they hold no secret
    const size_t MAXIMAL_SHOWN_ERROR = 200;

    // The commands of the plug-in; bit 0 stands for any other
    const char* const COMMANDS[] = { "", "HGET", "HSET", "EXPIRE", "HDEL", "DEL", "PUBLISH", "AUTH" };

    // The position in COMMANDS gives the bit, regardless of case: "EXPIRE" at index 3 gives 1 << 3
    // = 8. A command that is not in the list gives 1.
    unsigned int GetCommandBit(const std::string& command)
    {
      for (size_t i = 1; i < sizeof(COMMANDS) / sizeof(COMMANDS[0]); i++)
      {
        if (strcasecmp(command.c_str(), COMMANDS[i]) == 0)
        {
          return 1u << i;
        }
      }
      return 1u;
    }

    const char* DescribeKind(Counters::Error kind)
    {
      switch (kind)
      {
        case Counters::Error_OutOfMemory:
          return "out of memory";
        case Counters::Error_ReadOnly:
          return "read-only replica";
        case Counters::Error_NoPermission:
          return "no permission";
        default:
          return "credentials refused";
      }
    }

    const char* DescribeConsequence(Counters::Error kind)
    {
      switch (kind)
      {
        case Counters::Error_OutOfMemory:
          return "Redis is full (maxmemory with the noeviction policy): answers are not shared, so the servers ask "
            "the web service more often; give Redis more memory (see \"maxmemory\" in the README)";
        case Counters::Error_ReadOnly:
          return "this server reaches a read-only replica: answers are not shared and revocations not stored; "
            "point \"Url\" at the primary";
        case Counters::Error_NoPermission:
          return "the Redis user lacks a command, key or channel that the plug-in uses (see the ACL rule in the README)";
        default:
          return "the user or password of the option \"Redis\" is refused: this server shares nothing until Redis "
            "accepts them";
      }
    }

    // Matches a whole word only: "OOM" and "OOM command" start with "OOM", but "OOMX" does not.
    // text[size] is read only when the text is longer than the word.
    bool StartsWith(const std::string& text, const char* word)
    {
      const size_t size = strlen(word);
      return (text.compare(0, size, word) == 0 &&
              (text.size() == size || text[size] == ' '));
    }
  }


  // Goes by the code word that opens an error answer, so the wording after it does not matter.
  Counters::Error RedisRefusals::Classify(const std::string& errorText)
  {
    if (StartsWith(errorText, "OOM"))
    {
      return Counters::Error_OutOfMemory;
    }
    else if (StartsWith(errorText, "READONLY"))
    {
      return Counters::Error_ReadOnly;
    }
    else if (StartsWith(errorText, "NOPERM"))
    {
      return Counters::Error_NoPermission;
    }
    else if (StartsWith(errorText, "WRONGPASS") ||
             StartsWith(errorText, "NOAUTH"))
    {
      return Counters::Error_Authentication;
    }
    else
    {
      return Counters::Error_OtherRefusal;
    }
  }


  RedisRefusals::RedisRefusals(const std::string& where, Counters* counters) :
    where_(where),
    counters_(counters),
    refusing_(0)
  {
  }


  void RedisRefusals::Refused(Counters::Error kind, const std::string& command, const std::string& errorText)
  {
    if (counters_ != nullptr)
    {
      counters_->CountError(kind);
    }

    // Depends on the order of the enumeration: kinds from Error_OtherRefusal on are counted but
    // have no episode.
    if (kind >= Counters::Error_OtherRefusal)
    {
      return;   // an answer of its own (a key of another type...), not a state of Redis
    }

    bool started = false;
    {
      Vantiro::MutexLock lock(mutex_);
      Episode& episode = episodes_[kind];
      // A count of 0 means that no episode of this kind is running, so only the refusal that
      // starts one is logged.
      started = (episode.refused == 0);
      episode.refused++;
      // Collects the refused commands: HGET (2) and HSET (4) give 6, and success of either can
      // then end the episode.
      episode.commands |= GetCommandBit(command);
      episode.last = std::chrono::steady_clock::now();
      // Changed under the mutex together with the episode, so that the two agree.
      refusing_.fetch_or(1u << kind, std::memory_order_relaxed);
    }

    if (started)
    {
      LOG(WARNING) << "Authorization plugin: Redis at " << where_ << " refuses commands (" << DescribeKind(kind)
                   << ", Redis answered: " << errorText.substr(0, MAXIMAL_SHOWN_ERROR) << "): "
                   << DescribeConsequence(kind);
    }
  }


  void RedisRefusals::Accepted(const std::string& command)
  {
    // Keeps the usual case to one atomic load. A value slightly out of date does little harm, as a
    // later accepted command ends the episode.
    if (refusing_.load(std::memory_order_relaxed) == 0)
    {
      return;
    }

    const unsigned int bit = GetCommandBit(command);
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

    // One slot for each kind that can have an episode, so count stays within the arrays. They
    // carry the results out of the lock, and logging happens after it.
    Counters::Error ended[Counters::Error_OtherRefusal];
    uint64_t refused[Counters::Error_OtherRefusal];
    size_t count = 0;
    {
      Vantiro::MutexLock lock(mutex_);
      for (int kind = 0; kind < Counters::Error_OtherRefusal; kind++)
      {
        // Success of a command that was not refused proves nothing, hence the test of the bit. The
        // quiet period, counted from the last refusal, keeps alternating refusals and successes
        // from logging a start and an end each time.
        Episode& episode = episodes_[kind];
        // A connection that opens tells at once: it is not retried while the link is up
        if ((episode.commands & bit) &&
            (now - episode.last >= QUIET_PERIOD || kind == Counters::Error_Authentication))
        {
          ended[count] = static_cast<Counters::Error>(kind);
          refused[count] = episode.refused;
          count++;
          // Cleared, so that the next refusal of this kind starts and logs a new episode.
          episode = Episode();
          refusing_.fetch_and(~(1u << kind), std::memory_order_relaxed);
        }
      }
    }

    for (size_t i = 0; i < count; i++)
    {
      LOG(WARNING) << "Authorization plugin: Redis at " << where_ << " accepts the commands that it refused again ("
                   << DescribeKind(ended[i]) << "): " << refused[i] << " refused meanwhile";
    }
  }


  void RedisRefusals::Observe(const std::string& command, const RedisConnection::Reply& reply)
  {
    if (reply.type == RedisConnection::Reply::Type_Error)
    {
      Refused(Classify(reply.text), command, reply.text);
    }
    else
    {
      Accepted(command);
    }
  }


  // A refusal of any set-up command is noted under "AUTH", the same name that a successful opening
  // reports, so the next connection that opens can end the episode. A reason without the prefix
  // means that the connection itself failed, which is only counted.
  void RedisRefusals::ObserveConnection(bool opened, const std::string& reason)
  {
    if (opened)
    {
      Accepted("AUTH");
    }
    else if (reason.compare(0, strlen(ANSWERED), ANSWERED) == 0)
    {
      Refused(Classify(reason.substr(strlen(ANSWERED))), "AUTH", reason.substr(strlen(ANSWERED)));
    }
    else
    {
      CountFailure();
    }
  }


  // For an error that should show in the counters without starting or ending an episode.
  void RedisRefusals::Count(const std::string& errorText)
  {
    if (counters_ != nullptr)
    {
      counters_->CountError(Classify(errorText));
    }
  }


  void RedisRefusals::CountFailure()
  {
    if (counters_ != nullptr)
    {
      counters_->CountError(Counters::Error_Failure);
    }
  }
}
