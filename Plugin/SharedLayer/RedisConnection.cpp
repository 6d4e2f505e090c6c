/*
 * Speaks the Redis protocol over one socket: hiredis connects, formats the commands and parses the
 * answers, while sending, receiving and waiting are done here with non-blocking calls and poll, so
 * that one deadline can bound an exchange. Execute sends its commands as one block, then takes
 * parsed answers from the reader, waiting for more bytes only when the reader holds no complete
 * answer. A subscription uses the same pieces separately: Send, a poll by the caller on the
 * socket, then Receive. Both ways share the reader, so bytes left over from one are there for the
 * other.
 */
#include "RedisConnection.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>

namespace VantiroPlugins
{
  namespace
  {
    typedef std::chrono::steady_clock SteadyClock;

    const size_t READ_SIZE = 16 * 1024;


    // Copies a hiredis answer into a Reply that owns its data, calling itself for the elements of
    // an array, so that the source can be freed right afterwards. A type without a case of its own
    // becomes Type_Nil.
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
          // The length is passed because a Redis string may contain zero bytes.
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


    /** Milliseconds left before the deadline, rounded up; 0 once it has passed. */
    int GetRemainingMs(const SteadyClock::time_point& deadline)
    {
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= deadline)
      {
        return 0;
      }

      // Taken in microseconds so that a last fraction of a millisecond still counts: 200 µs give
      // (200 + 999) / 1000 = 1. Rounding down would give 0, which the callers take for a passed
      // deadline.
      const long long left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
      return static_cast<int>((left + 999) / 1000);
    }


    /** False when the deadline passed first; true when the socket is ready, or in error (the next call says). */
    bool WaitUntilReady(int socket, short events, const SteadyClock::time_point& deadline)
    {
      for (;;)
      {
        // Computed again on each turn, so that a wait interrupted by a signal goes on with the
        // time left and not with the full time.
        const int remaining = GetRemainingMs(deadline);
        if (remaining == 0)
        {
          return false;
        }

        struct pollfd fd = { socket, events, 0 };
        const int ready = poll(&fd, 1, remaining);
        if (ready > 0)
        {
          return true;
        }
        else if (ready < 0 &&
                 errno != EINTR)
        {
          return true;
        }
      }
    }


    // Errors after which the same call may be repeated: the socket had no data or no room, or a
    // signal interrupted the call.
    bool IsTransient(int error)
    {
      return (error == EAGAIN || error == EWOULDBLOCK || error == EINTR);
    }


    std::string DescribeSystemError(int error)
    {
      return std::error_code(error, std::system_category()).message();
    }


    std::string DescribeError(redisContext* context)
    {
      if (context == nullptr)
      {
        return "no memory for the connection";
      }
      else if (context->err == 0)
      {
        return "unexpected answer";
      }
      else
      {
        return context->errstr;
      }
    }


    std::string DescribeOversize()
    {
      return "an answer of more than " + std::to_string(RedisConnection::MAXIMAL_ANSWER_SIZE / (1024 * 1024)) + " MiB";
    }
  }


  // Takes ownership of the context and the reader; the destructor frees both.
  RedisConnection::RedisConnection(redisContext* context, redisReader* reader, unsigned int timeoutMs) :
    context_(context),
    reader_(reader),
    timeoutMs_(timeoutMs),
    unanswered_(0)
  {
  }


  RedisConnection::~RedisConnection()
  {
    redisReaderFree(reader_);
    redisFree(context_);
  }


  std::unique_ptr<RedisConnection> RedisConnection::Open(std::string& reason, const RedisSettings& settings)
  {
    return Open(reason, settings, SteadyClock::now() + std::chrono::milliseconds(settings.timeoutMs));
  }


  std::unique_ptr<RedisConnection> RedisConnection::Open(std::string& reason, const RedisSettings& settings,
                                                         const Deadline& deadline)
  {
    // One deadline for connecting and for the set-up commands together
    const int remaining = GetRemainingMs(deadline);
    if (remaining == 0)
    {
      reason = "no time left to connect within " + std::to_string(settings.timeoutMs) + " ms";
      return std::unique_ptr<RedisConnection>();
    }

    struct timeval timeout;
    // 1500 ms become 1 s and 500000 µs.
    timeout.tv_sec = remaining / 1000;
    timeout.tv_usec = (remaining % 1000) * 1000;

    redisContext* context = redisConnectWithTimeout(settings.host.c_str(), settings.port, timeout);
    if (context == nullptr || context->err != 0)
    {
      // Copied before redisFree, which also frees the error text inside the context.
      reason = DescribeError(context);
      if (context != nullptr)
      {
        redisFree(context);
      }
      return std::unique_ptr<RedisConnection>();
    }

    // The bytes are received by ReadOnce and not by hiredis, so they need a reader that is fed by
    // hand.
    redisReader* reader = redisReaderCreate();
    if (reader == nullptr)
    {
      redisFree(context);
      reason = "no memory for the connection";
      return std::unique_ptr<RedisConnection>();
    }

    // From here on the object owns the context and the reader, so the returns below free them
    // without further code.
    std::unique_ptr<RedisConnection> connection(new RedisConnection(context, reader, settings.timeoutMs));

    std::vector<Command> setup;
    // AUTH goes first because a Redis that wants a password refuses the other set-up commands
    // before it. Without a user name, the form with the password alone is sent.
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

    // Gives at least one answer to check even without a password and with database 0: a Redis that
    // wants a password then refuses here and not at the first real command.
    setup.push_back(Command{ "PING" });

    std::vector<Reply> replies;
    if (!connection->Execute(replies, reason, setup, deadline))
    {
      return std::unique_ptr<RedisConnection>();
    }

    // Execute also returns true for error answers, so each must be looked at. The first one is
    // reported: after a refused AUTH that is the cause, and not the refusals that follow from it.
    for (const Reply& reply : replies)
    {
      // RedisRefusals::ObserveConnection recognises the prefix of this reason to tell a refusal
      // from a failed connection, so the two texts must change together.
      if (reply.type == Reply::Type_Error)
      {
        // Redis' own words ("WRONGPASS ...", "NOAUTH ..."), which hold no secret
        reason = "Redis answered: " + reply.text;
        return std::unique_ptr<RedisConnection>();
      }
    }

    return connection;
  }


  // Formats all commands into one buffer before sending, so that they travel together. Sending is
  // tried first, and the deadline is looked at only when the socket has no room.
  bool RedisConnection::SendAll(std::string& reason, const std::vector<Command>& commands, const Deadline& deadline)
  {
    std::string bytes;

    for (const Command& command : commands)
    {
      // The pointers refer to the strings of the command, which stay unchanged until it is
      // formatted; the sizes let an argument contain zero bytes.
      std::vector<const char*> argv;
      std::vector<size_t> sizes;
      argv.reserve(command.size());
      sizes.reserve(command.size());

      for (const std::string& part : command)
      {
        argv.push_back(part.data());
        sizes.push_back(part.size());
      }

      char* formatted = nullptr;
      const int size = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), sizes.data());
      if (size < 0)
      {
        reason = "no memory for a command";
        return false;
      }

      bytes.append(formatted, static_cast<size_t>(size));
      redisFreeCommand(formatted);
    }

    size_t sent = 0;
    while (sent < bytes.size())
    {
      // May take only part of the bytes, hence the offset: after 1000 of 3000 bytes, the next turn
      // offers the remaining 2000.
      const ssize_t count = send(context_->fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0)
      {
        sent += static_cast<size_t>(count);
      }
      else if (count < 0 &&
               IsTransient(errno))
      {
        if (!WaitUntilReady(context_->fd, POLLOUT, deadline))
        {
          reason = "Redis took no command within " + std::to_string(timeoutMs_) + " ms";
          return false;
        }
      }
      else
      {
        reason = DescribeSystemError(errno);
        return false;
      }
    }

    return true;
  }


  // Makes one recv of at most READ_SIZE bytes and feeds the reader. True with received at 0 means
  // that nothing was there to read, whereas a recv that returns 0 means that the other side
  // closed.
  bool RedisConnection::ReadOnce(std::string& reason, size_t& received)
  {
    received = 0;

    char buffer[READ_SIZE];
    const ssize_t count = recv(context_->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (count > 0)
    {
      if (redisReaderFeed(reader_, buffer, static_cast<size_t>(count)) != REDIS_OK)
      {
        reason = reader_->errstr;
        return false;
      }

      received = static_cast<size_t>(count);
      return true;
    }
    else if (count == 0)
    {
      reason = "Redis closed the connection";
      return false;
    }
    else if (IsTransient(errno))
    {
      return true;
    }
    else
    {
      reason = DescribeSystemError(errno);
      return false;
    }
  }


  // Takes at most one complete answer out of the reader, without touching the socket. True with
  // taken at false means that more bytes are needed; false means that the reader failed.
  bool RedisConnection::TakeReply(std::vector<Reply>& replies, bool& taken, std::string& reason)
  {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK)
    {
      reason = std::string("unreadable answer (") + reader_->errstr + ")";
      return false;
    }

    taken = (raw != nullptr);
    if (taken)
    {
      // The reader hands the answer over, so it must be freed here, once Convert has copied it.
      redisReply* reply = static_cast<redisReply*>(raw);
      replies.push_back(Reply());
      Convert(replies.back(), *reply);
      freeReplyObject(reply);
    }

    return true;
  }


  // Redis answers in the order of the commands, so the caller matches replies[i] with commands[i].
  // After a failure, replies may hold just the first few answers.
  bool RedisConnection::Execute(std::vector<Reply>& replies, std::string& reason,
                                const std::vector<Command>& commands, const Deadline& deadline)
  {
    replies.clear();
    replies.reserve(commands.size());

    if (!SendAll(reason, commands, deadline))
    {
      return false;
    }

    size_t received = 0;
    // One read can bring several answers, so the reader is emptied before each wait. Otherwise
    // poll could wait until the deadline for bytes that have already been read.
    while (replies.size() < commands.size())
    {
      bool taken = false;
      if (!TakeReply(replies, taken, reason))
      {
        return false;
      }
      else if (taken)
      {
        continue;
      }

      if (!WaitUntilReady(context_->fd, POLLIN, deadline))
      {
        reason = "no complete answer within " + std::to_string(timeoutMs_) + " ms";
        return false;
      }

      size_t count = 0;
      if (!ReadOnce(reason, count))
      {
        return false;
      }

      received += count;
      // Counts the bytes of the whole exchange, not of one answer: two answers of 600 KiB each are
      // too much together.
      if (received > MAXIMAL_ANSWER_SIZE)
      {
        reason = DescribeOversize();
        return false;
      }
    }

    return true;
  }


  bool RedisConnection::Execute(std::vector<Reply>& replies, std::string& reason, const std::vector<Command>& commands)
  {
    return Execute(replies, reason, commands, SteadyClock::now() + std::chrono::milliseconds(timeoutMs_));
  }


  bool RedisConnection::Execute(Reply& reply, std::string& reason, const Command& command)
  {
    std::vector<Reply> replies;
    if (Execute(replies, reason, std::vector<Command>{ command }))
    {
      // One command was sent, so success means exactly one answer and front() is valid.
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
    return SendAll(reason, std::vector<Command>{ command }, SteadyClock::now() + std::chrono::milliseconds(timeoutMs_));
  }


  int RedisConnection::GetSocket() const
  {
    return context_->fd;
  }


  bool RedisConnection::Receive(std::vector<Reply>& replies, std::string& reason)
  {
    size_t count = 0;
    if (!ReadOnce(reason, count))
    {
      return false;
    }

    // Adds up over several calls while an answer stays incomplete: 64 full reads of 16 KiB make
    // exactly 1 MiB and still pass, and the next byte without a complete answer fails.
    unanswered_ += count;

    // Runs even when nothing was read, since the reader may still hold complete answers from an
    // earlier exchange.
    for (;;)
    {
      bool taken = false;
      if (!TakeReply(replies, taken, reason))
      {
        return false;
      }
      else if (!taken)
      {
        break;
      }

      unanswered_ = 0;   // the rest of this read is not counted: at most READ_SIZE more
    }

    if (unanswered_ > MAXIMAL_ANSWER_SIZE)
    {
      reason = DescribeOversize();
      return false;
    }

    return true;
  }
}
