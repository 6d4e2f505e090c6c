/**
 * One connection to Redis (hiredis, blocking, with a send/receive timeout),
 * opened with its AUTH and SELECT done. A failed exchange (timeout, closed
 * socket, unreadable answer) leaves the connection unusable: the owner drops
 * it. An error answer of Redis itself is an answer, not a failure.
 *
 * Not shared: one thread at a time uses a connection (RedisLink lends them).
 * Writes never raise SIGPIPE in the calling thread.
 */
#pragma once

#include "RedisSettings.h"

#include <memory>
#include <string>
#include <vector>

struct redisContext;

namespace VantiroPlugins
{
  class RedisConnection
  {
  public:
    struct Reply
    {
      enum Type { Type_Nil, Type_Status, Type_Error, Type_Integer, Type_String, Type_Array };

      Type type = Type_Nil;
      std::string text;       // Status, Error, String
      long long integer = 0;  // Integer
      std::vector<Reply> elements;  // Array
    };

    typedef std::vector<std::string> Command;

  private:
    redisContext* context_;

    explicit RedisConnection(redisContext* context);

    bool ReadReplies(std::vector<Reply>& replies, std::string& reason, size_t count);

  public:
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;
    ~RedisConnection();

    /** Null, with the reason, when Redis cannot be reached or refuses the credentials. */
    static std::unique_ptr<RedisConnection> Open(std::string& reason, const RedisSettings& settings);

    /** The commands in one round trip; false (with the reason) when the connection failed. */
    bool Execute(std::vector<Reply>& replies, std::string& reason, const std::vector<Command>& commands);

    bool Execute(Reply& reply, std::string& reason, const Command& command);

    /** For subscriptions: sends without waiting for the answer. */
    bool Send(std::string& reason, const Command& command);

    /** For subscriptions: the socket to poll for reading. */
    int GetSocket() const;

    /**
     * For subscriptions, once the socket is readable: reads once and appends
     * every complete answer received. False when the connection failed.
     */
    bool Receive(std::vector<Reply>& replies, std::string& reason);
  };
}
