/**
 * One connection to Redis (hiredis for connecting and for the protocol),
 * opened with its AUTH and SELECT done. Each exchange has one deadline, the
 * configured timeout, for sending every command and receiving every answer,
 * and at most MAXIMAL_ANSWER_SIZE bytes of answers: a Redis, or a path to it,
 * that answers slowly or at length fails the exchange instead of holding the
 * thread or filling the memory. A failed exchange (timeout, closed socket,
 * unreadable or oversized answer) leaves the connection unusable: the owner
 * drops it. An error answer of Redis itself is an answer, not a failure.
 *
 * Not shared: one thread at a time uses a connection (RedisLink lends them).
 * Writes never raise SIGPIPE.
 */
#pragma once

#include "RedisSettings.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct redisContext;
struct redisReader;

namespace VantiroPlugins
{
  class RedisConnection
  {
  public:
    /** The most bytes of answers to one exchange, or of one message on a subscription. */
    static constexpr size_t MAXIMAL_ANSWER_SIZE = 1024 * 1024;

    struct Reply
    {
      enum Type { Type_Nil, Type_Status, Type_Error, Type_Integer, Type_String, Type_Array };

      Type type = Type_Nil;
      std::string text;       // Status, Error, String
      long long integer = 0;  // Integer
      std::vector<Reply> elements;  // Array
    };

    typedef std::vector<std::string> Command;

    typedef std::chrono::steady_clock::time_point Deadline;

  private:
    redisContext* context_;   // connected: its socket only is used
    redisReader* reader_;
    unsigned int timeoutMs_;
    size_t unanswered_;       // bytes received on a subscription since its last complete answer

    RedisConnection(redisContext* context, redisReader* reader, unsigned int timeoutMs);

    bool SendAll(std::string& reason, const std::vector<Command>& commands, const Deadline& deadline);
    bool ReadOnce(std::string& reason, size_t& received);
    bool TakeReply(std::vector<Reply>& replies, bool& taken, std::string& reason);

  public:
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;
    ~RedisConnection();

    /**
     * Null, with the reason, when Redis cannot be reached or refuses the
     * credentials before the deadline (by default the timeout from now).
     */
    static std::unique_ptr<RedisConnection> Open(std::string& reason, const RedisSettings& settings);

    static std::unique_ptr<RedisConnection> Open(std::string& reason, const RedisSettings& settings,
                                                 const Deadline& deadline);

    /**
     * The commands in one round trip, done before the deadline (by default the
     * timeout from now); false (with the reason) when the connection failed.
     */
    bool Execute(std::vector<Reply>& replies, std::string& reason, const std::vector<Command>& commands);

    bool Execute(std::vector<Reply>& replies, std::string& reason, const std::vector<Command>& commands,
                 const Deadline& deadline);

    bool Execute(Reply& reply, std::string& reason, const Command& command);

    /** For subscriptions: sends without waiting for the answer. */
    bool Send(std::string& reason, const Command& command);

    /** For subscriptions: the socket to poll for reading. */
    int GetSocket() const;

    /**
     * For subscriptions: reads what has arrived, without waiting, and appends
     * every complete answer received (also those that came with the answers of
     * an exchange). False when the connection failed.
     */
    bool Receive(std::vector<Reply>& replies, std::string& reason);
  };
}
