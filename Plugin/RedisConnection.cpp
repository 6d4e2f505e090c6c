/*
 * Wraps a hiredis context in an owning object and turns its replies into plain values. Opening
 * connects, sets the timeouts and sends the login commands as one batch, so a connection that is
 * handed out has already answered a PING. Ordinary exchanges queue all commands and then read one
 * reply for each, in order. Subscriptions split this in two: a send that flushes by itself, and a
 * receive that takes whatever complete replies have arrived. Exchanges that write are covered by a
 * guard against SIGPIPE.
 */
#include "RedisConnection.h"

#include <hiredis/hiredis.h>

#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>

namespace VantiroPlugins
{
  namespace
  {
    // Writing to a socket that Redis closed raises SIGPIPE, which would end
    // the host: block it around each exchange and swallow one raised meanwhile.
    class SigPipeGuard
    {
    private:
      sigset_t previous_;
      // Taken before the signal is blocked. It tells a SIGPIPE that was already waiting, and
      // belongs to other code, from one raised during the exchange.
      bool wasPending_;

      static bool IsSigPipePending()
      {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        return (sigismember(&pending, SIGPIPE) == 1);
      }

      static sigset_t OnlySigPipe()
      {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        return only;
      }

    public:
      SigPipeGuard() :
        wasPending_(IsSigPipePending())
      {
        const sigset_t block = OnlySigPipe();
        pthread_sigmask(SIG_BLOCK, &block, &previous_);
      }

      ~SigPipeGuard()
      {
        // A signal that was pending beforehand is left for its owner. Otherwise the new one is
        // taken off with a zero timeout, which never waits. This must happen before the old mask
        // returns, since unblocking a pending SIGPIPE would deliver it.
        if (!wasPending_ &&
            IsSigPipePending())
        {
          const sigset_t only = OnlySigPipe();
          const struct timespec none = { 0, 0 };
          sigtimedwait(&only, nullptr, &none);
        }

        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
      }
    };


    // Makes a deep copy, recursing into arrays, so the caller can free the hiredis reply at once.
    // Types without a case of their own become Nil.
    void Convert(RedisConnection::Reply& target, const redisReply& source)
    {
      target = RedisConnection::Reply();

      switch (source.type)
      {
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
        case REDIS_REPLY_STRING:
          target.type = (source.type == REDIS_REPLY_STATUS ? RedisConnection::Reply::Type_Status :
                         source.type == REDIS_REPLY_ERROR ? RedisConnection::Reply::Type_Error :
                         RedisConnection::Reply::Type_String);
          // Copies by length, not up to a terminator, so values containing zero bytes stay whole.
          target.text.assign(source.str, source.len);
          break;
        case REDIS_REPLY_INTEGER:
          target.type = RedisConnection::Reply::Type_Integer;
          target.integer = source.integer;
          break;
        case REDIS_REPLY_ARRAY:
          target.type = RedisConnection::Reply::Type_Array;
          target.elements.resize(source.elements);
          for (size_t i = 0; i < source.elements; i++)
          {
            Convert(target.elements[i], *source.element[i]);
          }
          break;
        default:
          target.type = RedisConnection::Reply::Type_Nil;
          break;
      }
    }


    // Only queues the command in the context's output buffer; nothing is sent yet. The arrays
    // point into the command's strings, which is enough because hiredis formats them into its own
    // buffer before returning. Explicit sizes keep spaces and zero bytes inside one argument.
    bool Append(redisContext* context, const RedisConnection::Command& command)
    {
      std::vector<const char*> argv;
      std::vector<size_t> sizes;
      argv.reserve(command.size());
      sizes.reserve(command.size());

      for (const std::string& part : command)
      {
        argv.push_back(part.data());
        sizes.push_back(part.size());
      }

      return redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(), sizes.data()) == REDIS_OK;
    }


    bool Flush(redisContext* context)
    {
      int done = 0;
      // One write may send only part of the buffer, so this repeats until hiredis reports it
      // empty.
      do
      {
        if (redisBufferWrite(context, &done) != REDIS_OK)
        {
          return false;
        }
      }
      while (!done);

      return true;
    }


    std::string DescribeError(redisContext* context)
    {
      if (context == nullptr)
      {
        return "no memory for the connection";
      }
      else if (context->err == 0)
      {
        // Reached when hiredis reports no error but there is no reply to use, as ReadReplies()
        // checks for.
        return "unexpected answer";
      }
      else
      {
        return context->errstr;
      }
    }
  }


  RedisConnection::RedisConnection(redisContext* context) :
    context_(context)
  {
  }


  RedisConnection::~RedisConnection()
  {
    redisFree(context_);
  }


  std::unique_ptr<RedisConnection> RedisConnection::Open(std::string& reason, const RedisSettings& settings)
  {
    struct timeval timeout;
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 second and 500000
    // microseconds.
    timeout.tv_sec = settings.timeoutMs / 1000;
    timeout.tv_usec = (settings.timeoutMs % 1000) * 1000;

    redisContext* context;
    {
      SigPipeGuard guard;
      context = redisConnectWithTimeout(settings.host.c_str(), settings.port, timeout);
    }

    if (context == nullptr || context->err != 0)
    {
      // The text is copied first because it lies inside the context. A context that failed to
      // connect still has to be freed, and no RedisConnection owns it yet.
      reason = DescribeError(context);
      if (context != nullptr)
      {
        redisFree(context);
      }
      return std::unique_ptr<RedisConnection>();
    }

    // From here on the object owns the context, so each early return below closes it.
    std::unique_ptr<RedisConnection> connection(new RedisConnection(context));

    // The timeout given to the connect call covers only the connecting; this one bounds the later
    // reads and writes.
    if (redisSetTimeout(context, timeout) != REDIS_OK)
    {
      reason = DescribeError(context);
      return std::unique_ptr<RedisConnection>();
    }

    // AUTH has to come first, since a server with a password refuses the other commands until
    // then. A password and database 2 give AUTH, SELECT 2, PING. Database 0 needs no SELECT, as
    // new connections start there. PING is always sent, so a server that wants a password is
    // noticed even when none is configured.
    std::vector<Command> setup;
    if (!settings.password.empty())
    {
      if (settings.username.empty())
      {
        setup.push_back(Command{ "AUTH", settings.password });
      }
      else
      {
        setup.push_back(Command{ "AUTH", settings.username, settings.password });
      }
    }

    if (settings.database != 0)
    {
      setup.push_back(Command{ "SELECT", std::to_string(settings.database) });
    }

    setup.push_back(Command{ "PING" });

    std::vector<Reply> replies;
    if (!connection->Execute(replies, reason, setup))
    {
      return std::unique_ptr<RedisConnection>();
    }

    // Execute() also returns true when Redis answers with an error, so a refused login shows only
    // in the replies.
    for (const Reply& reply : replies)
    {
      if (reply.type == Reply::Type_Error)
      {
        // Redis' own words ("WRONGPASS ...", "NOAUTH ..."), which hold no secret
        reason = "Redis answered: " + reply.text;
        return std::unique_ptr<RedisConnection>();
      }
    }

    return connection;
  }


  bool RedisConnection::ReadReplies(std::vector<Reply>& replies, std::string& reason, size_t count)
  {
    for (size_t i = 0; i < count; i++)
    {
      void* raw = nullptr;
      // The first call also writes out the queued commands before it waits. On failure, the
      // replies read so far stay in the vector.
      if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr)
      {
        reason = DescribeError(context_);
        return false;
      }

      redisReply* reply = static_cast<redisReply*>(raw);
      replies.push_back(Reply());
      Convert(replies.back(), *reply);
      freeReplyObject(reply);
    }

    return true;
  }


  bool RedisConnection::Execute(std::vector<Reply>& replies, std::string& reason, const std::vector<Command>& commands)
  {
    replies.clear();
    replies.reserve(commands.size());

    // Has to cover the reading too, because the queued commands are written from within
    // redisGetReply().
    SigPipeGuard guard;

    for (const Command& command : commands)
    {
      if (!Append(context_, command))
      {
        reason = DescribeError(context_);
        return false;
      }
    }

    return ReadReplies(replies, reason, commands.size());
  }


  bool RedisConnection::Execute(Reply& reply, std::string& reason, const Command& command)
  {
    std::vector<Reply> replies;
    if (Execute(replies, reason, std::vector<Command>{ command }))
    {
      // Success means one reply per command, so there is exactly one here.
      reply = replies.front();
      return true;
    }
    else
    {
      return false;
    }
  }


  bool RedisConnection::Send(std::string& reason, const Command& command)
  {
    SigPipeGuard guard;

    // No reply is read here that would push the buffer out, so it is flushed explicitly.
    if (!Append(context_, command) ||
        !Flush(context_))
    {
      reason = DescribeError(context_);
      return false;
    }

    return true;
  }


  int RedisConnection::GetSocket() const
  {
    return context_->fd;
  }


  bool RedisConnection::Receive(std::vector<Reply>& replies, std::string& reason)
  {
    if (redisBufferRead(context_) != REDIS_OK)
    {
      reason = DescribeError(context_);
      return false;
    }

    // Empties the reader without touching the socket again. If two and a half replies arrived, two
    // are appended and the half stays in the context for the next call. Unlike Execute(), this
    // does not clear the vector first.
    for (;;)
    {
      void* raw = nullptr;
      if (redisGetReplyFromReader(context_, &raw) != REDIS_OK)
      {
        reason = DescribeError(context_);
        return false;
      }

      if (raw == nullptr)
      {
        return true;
      }

      redisReply* reply = static_cast<redisReply*>(raw);
      replies.push_back(Reply());
      Convert(replies.back(), *reply);
      freeReplyObject(reply);
    }
  }
}
