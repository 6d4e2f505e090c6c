/**
 * What the servers of one site share through Redis, when the option "Redis"
 * is given: the web service's answers (as the ISharedAnswerStore of
 * SharedAnswerCache), the deletions that each server's host reports, and the
 * revocations of tokens.
 *
 * Channels, under the configured key prefix P (default "vantiro:"):
 *   P + "revocations": the message is the lowercase hexadecimal HMAC-SHA256,
 *     under the configured secret, of a token's value. Every server then
 *     stops using every answer it keeps locally, and deletes the hash
 *     P + "answers:" + that digest, which holds the token's shared answers.
 *     The web service may publish it itself.
 *   P + "deletions": {"origin": server, "level": 1 to 4, "id": host identifier};
 *     every other server drops that resource from its hierarchy cache.
 *
 * One thread of its own listens to both channels, sends the deletions queued
 * by the change listener, and reconnects after an outage; request threads
 * never wait for Redis longer than the configured timeout, and not at all
 * while it is out. After a break of its subscription a server stops using
 * its local answers, since it may have missed a revocation.
 *
 * Thread-safe: the generation is atomic, the deletion queue has its own
 * mutex, the link locks internally; the rest is fixed at construction.
 * Stop() (also run by the destructor) joins the thread; the deletion handler
 * is not called after it returns.
 */
#pragma once

#include "ISharedAnswerStore.h"
#include "KeyedHash.h"
#include "RedisLink.h"
#include "RedisSettings.h"

#include "../Framework/Enumerations.h"
#include "../Framework/Mutex.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace VantiroPlugins
{
  class SharedLayer : public ISharedAnswerStore
  {
  public:
    typedef std::function<void(Vantiro::ResourceType level, const std::string& id)> DeletionHandler;

  private:
    RedisSettings settings_;
    std::shared_ptr<const KeyedHash> hash_;
    DeletionHandler onDeletion_;
    std::string origin_;
    std::string revocationChannel_;
    std::string deletionChannel_;

    RedisLink link_;
    std::atomic<uint64_t> generation_;
    std::atomic<bool> stopping_;
    int wakeUp_;   // eventfd that interrupts the thread's wait

    Vantiro::Mutex queueMutex_;
    std::deque<std::string> deletions_ GUARDED_BY(queueMutex_);   // messages to publish

    std::thread thread_;

    void Run();
    void PublishQueued();
    void HandleMessage(const std::string& channel, const std::string& message);
    void ForgetToken(const std::string& digest);

  public:
    /**
     * Tries Redis once (logging whether it was reached) and starts the thread,
     * which retries in the background when it was not.
     */
    SharedLayer(const RedisSettings& settings, const DeletionHandler& onDeletion);

    ~SharedLayer() override;

    void Stop();

    const RedisSettings& GetSettings() const { return settings_; }

    std::shared_ptr<const KeyedHash> GetKeyedHash() const { return hash_; }

    bool IsUp() const { return link_.IsUp(); }

    /** Queues the deletion for the other servers; never waits for Redis. */
    void PublishDeletion(Vantiro::ResourceType level, const std::string& id);

    /**
     * Drops the token's answers here, deletes its shared answers and tells the
     * other servers. False when Redis could not be told (only this server
     * forgot the token then).
     */
    bool RevokeToken(const std::string& tokenValue);

    bool Fetch(std::string& payload, const std::string& key, const std::string& field) override;

    void Put(const std::string& key, const std::string& field, const std::string& payload, uint32_t seconds) override;

    void Remove(const std::string& key, const std::string& field) override;

    uint64_t GetGeneration() const override { return generation_.load(); }
  };
}
