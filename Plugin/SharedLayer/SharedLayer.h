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
 *     every other server drops that resource from its hierarchy cache. With
 *     "labels": true, the labels of that resource are changing instead (level
 *     0 and an empty id: those of any resource), which the other servers then
 *     read from their host for a while.
 *
 * One thread of its own listens to both channels, sends the deletions queued
 * by the change listener, and reconnects after an outage; request threads
 * never wait for Redis longer than the configured timeout, and not at all
 * while it is out. Each answer of Redis to the subscription is checked: a
 * server that Redis does not subscribe (a user without these channels)
 * cannot hear revocations, so it counts the shared layer as out (logged once)
 * until Redis accepts it. After a break of its subscription a server stops
 * using its local answers, since it may have missed a revocation.
 *
 * Bounded while cut off: once this server has heard nothing on its
 * subscription for longer than the option "CutOffSeconds", it may have
 * missed a revocation, so it stops using the answers it cached (the
 * generation moves on, and again at each such period until it hears Redis
 * again); the cached service then asks the web service, which knows of the
 * revocation.
 *
 * Commands that Redis refuses are told and counted by RedisRefusals; the
 * state of the layer (sharing, degraded, out) goes to the metrics' gauge.
 *
 * While the secret is rotated ("PreviousSecret"), a revocation is published
 * under both secrets; one heard names a token under either, maybe one that
 * this server cannot map to the other's name, so every shared answer asked
 * for before it is left unused.
 *
 * A revocation is remembered (SharedLayerRevocations) for the longest
 * validity of a shared answer, so that an answer asked for before it and
 * written back to Redis later is refused; so is every shared answer asked
 * for before this server's latest subscription, since it may have missed the
 * revocation of its token.
 *
 * Thread-safe: the generation and the subscription state are atomic, the
 * deletion queue has its own mutex, the link, the refusals, the revocations
 * and the metrics' counters are safe themselves; the subscriber is the thread's own after construction, and the
 * rest is fixed at construction. Stop() (also run by the destructor) joins
 * the thread; the deletion handler is not called after it returns.
 */
#pragma once

#include "ISharedAnswerStore.h"
#include "KeyedHash.h"
#include "RedisLink.h"
#include "RedisRefusals.h"
#include "RedisSettings.h"
#include "SharedLayerRevocations.h"

#include "../../Framework/Enumerations.h"
#include "../../Framework/Mutex.h"

#include <json/value.h>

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

    /** all: the labels of any resource; otherwise those of (level, id). */
    typedef std::function<void(bool all, Vantiro::ResourceType level, const std::string& id)> LabelChangeHandler;

    /** What became of a revocation asked on this server. */
    enum Revocation
    {
      Revocation_Shared,        // the other servers were told through Redis
      Revocation_RedisOut,      // Redis is out: only this server forgot the token
      Revocation_Unsubscribed   // Redis refuses this server's subscription: only this server forgot the token
    };

  private:
    enum Subscription { Subscription_Done, Subscription_Refused, Subscription_Failed };

    RedisSettings settings_;
    std::shared_ptr<const KeyedHash> hash_;
    std::shared_ptr<const KeyedHash> previousHash_;   // null unless rotating
    Metrics::SharedLayerCounters* counters_;           // null when the metrics are off
    DeletionHandler onDeletion_;
    LabelChangeHandler onLabelChange_;
    std::string origin_;
    std::string revocationChannel_;
    std::string deletionChannel_;

    RedisRefusals refusals_;
    RedisLink link_;
    SharedLayerRevocations revocations_;
    std::atomic<uint64_t> generation_;
    std::atomic<bool> subscribed_;   // the subscriber hears both channels
    std::atomic<bool> stopping_;
    int wakeUp_;   // eventfd that interrupts the thread's wait

    std::unique_ptr<RedisConnection> subscriber_;   // the thread's own after construction
    bool refusalLogged_;                            // the same

    Vantiro::Mutex queueMutex_;
    std::deque<std::string> deletions_ GUARDED_BY(queueMutex_);   // messages to publish

    std::thread thread_;

    void Run();
    Subscription Subscribe(std::string& reason);
    void DropSubscriber();
    bool ReadSubscription(bool& heard, std::string& reason);
    void LogRefusal(const std::string& reason) const;
    void PublishQueued();
    void HandleMessage(const std::string& channel, const std::string& message);
    void ForgetToken(const std::string& digest);
    void QueueMessage(const std::string& text);
    void HandleLabelChange(const Json::Value& json);
    void ShowState() const;

  public:
    /**
     * Tries Redis once (logging whether it was reached and subscribed this
     * server) and starts the thread, which retries in the background when not.
     */
    SharedLayer(const RedisSettings& settings, const DeletionHandler& onDeletion);

    /** The same, counting in counters (null when the metrics are off), which outlive the layer, and
     *  handing the label changes that other servers publish to onLabelChange. */
    SharedLayer(const RedisSettings& settings, const DeletionHandler& onDeletion,
                Metrics::SharedLayerCounters* counters,
                const LabelChangeHandler& onLabelChange = LabelChangeHandler());

    ~SharedLayer() override;

    void Stop();

    const RedisSettings& GetSettings() const { return settings_; }

    std::shared_ptr<const KeyedHash> GetKeyedHash() const { return hash_; }

    /** The hash under the previous secret while it is rotated, else null. */
    std::shared_ptr<const KeyedHash> GetPreviousKeyedHash() const { return previousHash_; }

    /** Redis is reached and this server is subscribed: the shared layer is in use. */
    bool IsUp() const { return subscribed_.load() && link_.IsUp(); }

    /** Queues the deletion for the other servers; never waits for Redis. */
    void PublishDeletion(Vantiro::ResourceType level, const std::string& id);

    /** Queues, on the same channel, that the labels of one resource are changing; never waits for Redis. */
    void PublishLabelChange(Vantiro::ResourceType level, const std::string& id);

    /** The same for the labels of any resource. */
    void PublishLabelChangeOfAll();

    /**
     * Drops the token's answers here (and remembers the revocation), deletes
     * its shared answers and tells the other servers, when Redis can be told.
     */
    Revocation RevokeToken(const std::string& tokenValue);

    bool Fetch(std::string& payload, const std::string& key, const std::string& field) override;

    void Put(const std::string& key, const std::string& field, const std::string& payload, uint32_t seconds) override;

    void Remove(const std::string& key, const std::string& field) override;

    uint64_t GetGeneration() const override { return generation_.load(); }

    Standing GetStanding(const std::string& tokenDigest, int64_t askedAt) const override;
  };
}
