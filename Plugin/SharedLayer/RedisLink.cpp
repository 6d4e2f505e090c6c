/*
 * Lends pooled connections for one exchange each and keeps one state, up or down, for all callers.
 * Execute borrows a connection, runs the commands outside the lock and gives the connection back;
 * a failure drops it and marks Redis down, which also empties the pool. Execute then fails at once
 * until Reconnect has put a new connection into the pool and set the state to up. Whoever drops a
 * counted connection must also lower open_, or its place in the pool is lost.
 */
#include "RedisLink.h"

#include "../../Framework/Logging.h"
#include "../../Framework/MutexLock.h"

namespace VantiroPlugins
{
  RedisLink::RedisLink(const RedisSettings& settings, unsigned int maximalConnections) :
    RedisLink(settings, maximalConnections, nullptr, nullptr)
  {
  }


  // A maximum of 0 is raised to 1, since Borrow could otherwise open nothing.
  RedisLink::RedisLink(const RedisSettings& settings, unsigned int maximalConnections, RedisRefusals* refusals,
                       Metrics::SharedLayerCounters* counters) :
    settings_(settings),
    maximalConnections_(maximalConnections == 0 ? 1 : maximalConnections),
    open_(0),
    up_(false),
    refusals_(refusals),
    counters_(counters)
  {
  }


  // Null has two meanings: every place is taken, which leaves the state as it is, or opening
  // failed, which marks Redis down.
  std::unique_ptr<RedisConnection> RedisLink::Borrow(const RedisConnection::Deadline& deadline)
  {
    {
      Vantiro::MutexLock lock(mutex_);
      if (!idle_.empty())
      {
        std::unique_ptr<RedisConnection> connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
      }
      else if (open_ >= maximalConnections_)
      {
        return std::unique_ptr<RedisConnection>();
      }
      else
      {
        // The place is reserved before connecting, so that two threads cannot both take the last
        // one while the lock is released. A failed opening returns it below.
        open_++;
      }
    }

    std::string reason;
    std::unique_ptr<RedisConnection> connection = RedisConnection::Open(reason, settings_, deadline);
    if (refusals_ != nullptr)
    {
      refusals_->ObserveConnection(connection.get() != nullptr, reason);
    }

    if (connection.get() == nullptr)
    {
      {
        Vantiro::MutexLock lock(mutex_);
        open_--;
      }
      MarkDown(reason);
    }

    return connection;
  }


  void RedisLink::GiveBack(std::unique_ptr<RedisConnection> connection)
  {
    Vantiro::MutexLock lock(mutex_);
    idle_.push_back(std::move(connection));
  }


  void RedisLink::Discard()
  {
    Vantiro::MutexLock lock(mutex_);
    open_--;
  }


  void RedisLink::MarkDown(const std::string& reason)
  {
    // Filled under the lock but destroyed after it, so that closing sockets holds up no other
    // thread. Lent connections stay counted until their borrowers are done.
    std::vector<std::unique_ptr<RedisConnection> > dropped;
    {
      Vantiro::MutexLock lock(mutex_);
      open_ -= static_cast<unsigned int>(idle_.size());
      dropped.swap(idle_);
    }

    // The exchange returns the previous state, so of several threads that fail together only one
    // logs.
    if (up_.exchange(false))
    {
      LOG(WARNING) << "Authorization plugin: Redis at " << settings_.Describe() << " is out (" << reason
                   << "): the servers' shared answers, deletions and revocations are unused "
                   << "until it is back; answering from the local caches and the web service";
    }
  }


  bool RedisLink::Execute(std::vector<RedisConnection::Reply>& replies,
                          const std::vector<RedisConnection::Command>& commands)
  {
    if (!up_.load())
    {
      return false;
    }

    // Fixed before borrowing, so that connecting and the exchange share it: with a timeout of 100
    // ms, 30 ms spent connecting leave 70 ms.
    const RedisConnection::Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeoutMs);

    std::unique_ptr<RedisConnection> connection = Borrow(deadline);
    if (connection.get() == nullptr)
    {
      return false;
    }

    std::string reason;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const bool answered = connection->Execute(replies, reason, commands, deadline);

    if (counters_ != nullptr)
    {
      counters_->CountExchange(std::chrono::steady_clock::now() - start);
    }

    if (answered)
    {
      GiveBack(std::move(connection));

      if (refusals_ != nullptr)
      {
        for (size_t i = 0; i < replies.size() && i < commands.size(); i++)
        {
          refusals_->Observe(commands[i].empty() ? std::string() : commands[i][0], replies[i]);
        }
      }

      return true;
    }
    else
    {
      if (refusals_ != nullptr)
      {
        refusals_->CountFailure();
      }

      // Closed before Discard, so that its place becomes free only once its socket is gone.
      connection.reset();
      Discard();
      MarkDown(reason);
      return false;
    }
  }


  bool RedisLink::Execute(RedisConnection::Reply& reply, const RedisConnection::Command& command)
  {
    std::vector<RedisConnection::Reply> replies;
    if (Execute(replies, std::vector<RedisConnection::Command>{ command }))
    {
      reply = replies.front();
      return true;
    }
    else
    {
      return false;
    }
  }


  bool RedisLink::Reconnect(std::string& reason)
  {
    if (up_.load())
    {
      return true;
    }

    std::unique_ptr<RedisConnection> connection = RedisConnection::Open(reason, settings_);
    if (refusals_ != nullptr)
    {
      refusals_->ObserveConnection(connection.get() != nullptr, reason);
    }

    if (connection.get() == nullptr)
    {
      return false;
    }

    {
      Vantiro::MutexLock lock(mutex_);
      open_++;
      idle_.push_back(std::move(connection));
    }

    // Set last, so that the new connection is already in the pool when request threads see the
    // state as up.
    up_.store(true);
    return true;
  }
}
