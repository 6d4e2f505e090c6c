/*
 * Links this server to the others through Redis: request threads look up, store and revoke over
 * lent connections, while one background thread owns the subscription and sends the queued
 * messages. Events that may leave local answers stale move generation_, which hides them without
 * touching the caches. RevokeToken() and ForgetToken() record revoked digests, Subscribe() sets
 * the moment from which revocations are heard, and GetStanding() judges shared answers by these
 * records. Run() reconnects, subscribes, publishes, applies the cut-off, then waits and reads; it
 * starts last in the constructor and is joined by Stop().
 */
#include "SharedLayer.h"

#include "SharedAnswerCache.h"
#include "../../Framework/Logging.h"
#include "../../Framework/MutexLock.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace VantiroPlugins
{
  namespace
  {
    typedef RedisConnection::Command Command;
    typedef RedisConnection::Reply Reply;
    typedef std::chrono::steady_clock SteadyClock;

    // Connections lent to request threads at most; a thread finding none free does without Redis.
    const unsigned int MAXIMAL_CONNECTIONS = 16;

    // Deletions kept for the other servers while Redis is out.
    const size_t MAXIMAL_QUEUED_DELETIONS = 10000;

    const size_t MAXIMAL_RESOURCE_ID_SIZE = 256;

    // Silence on the subscription after which Redis is asked whether it still answers.
    const std::chrono::milliseconds SUBSCRIPTION_SILENCE(1000);

    // The longest single wait of the background thread, so that a lost wake-up or a link marked
    // down by another thread is noticed within about a quarter of a second. Also the pause after
    // an exception.
    const int WAIT_MS = 250;

    // Between two attempts to subscribe while Redis refuses it.
    const std::chrono::milliseconds REFUSED_SUBSCRIPTION_RETRY(1000);

    // Revocations remembered at most; beyond, the oldest are forgotten in the safe way.
    const size_t MAXIMAL_REMEMBERED_REVOCATIONS = 10000;

    // How far the clocks of the servers may differ: answers asked for up to this
    // long after a revocation are refused too.
    const int64_t CLOCK_MARGIN_MS = 2000;


    // Marks this server's own messages, so that HandleMessage() can skip them when Redis sends
    // them back. Eight random bytes give 16 digits: 0xa7 becomes a (0xa7 >> 4) and 7 (0xa7 &
    // 0x0f). Each instance draws its own, so a restart changes it.
    std::string MakeOrigin()
    {
      unsigned char bytes[8];
      if (RAND_bytes(bytes, sizeof(bytes)) != 1)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
      }

      static const char HEX[] = "0123456789abcdef";
      std::string result;
      for (unsigned char b : bytes)
      {
        result.push_back(HEX[b >> 4]);
        result.push_back(HEX[b & 0x0f]);
      }
      return result;
    }


    // 64 hexadecimal digits are the 32 bytes of a SHA-256 digest. Upper case becomes lower case
    // because the digest is used as text, in the Redis key and in the remembered revocations,
    // where another case would name another token.
    bool IsDigest(std::string& normalized, const std::string& message)
    {
      if (message.size() != 64)
      {
        return false;
      }

      normalized.clear();
      for (char c : message)
      {
        if (c >= '0' && c <= '9')
        {
          normalized.push_back(c);
        }
        else if (c >= 'a' && c <= 'f')
        {
          normalized.push_back(c);
        }
        else if (c >= 'A' && c <= 'F')
        {
          normalized.push_back(static_cast<char>(c - 'A' + 'a'));
        }
        else
        {
          return false;
        }
      }

      return true;
    }


    // Redis also sends its answers to SUBSCRIBE and PING on this connection; only the triple
    // "message", channel, payload passes. The size is tested before the elements are read.
    bool IsSubscriptionMessage(const Reply& reply)
    {
      return (reply.type == Reply::Type_Array &&
              reply.elements.size() == 3 &&
              reply.elements[0].type == Reply::Type_String &&
              reply.elements[0].text == "message" &&
              reply.elements[1].type == Reply::Type_String &&
              reply.elements[2].type == Reply::Type_String);
    }
  }


  SharedLayer::SharedLayer(const RedisSettings& settings, const DeletionHandler& onDeletion) :
    SharedLayer(settings, onDeletion, nullptr)
  {
  }


  SharedLayer::SharedLayer(const RedisSettings& settings, const DeletionHandler& onDeletion,
                           Metrics::SharedLayerCounters* counters, const LabelChangeHandler& onLabelChange) :
    settings_(settings),
    hash_(new KeyedHash(settings.secret)),
    previousHash_(settings.previousSecret.empty() ? nullptr : new KeyedHash(settings.previousSecret)),
    counters_(counters),
    onDeletion_(onDeletion),
    onLabelChange_(onLabelChange),
    origin_(MakeOrigin()),
    revocationChannel_(settings.keyPrefix + "revocations"),
    deletionChannel_(settings.keyPrefix + "deletions"),
    refusals_(settings.Describe(), counters),
    link_(settings, MAXIMAL_CONNECTIONS, &refusals_, counters),
    revocations_(MAXIMAL_REMEMBERED_REVOCATIONS, static_cast<int64_t>(ISharedAnswerStore::MAXIMAL_VALIDITY) * 1000),
    generation_(0),
    subscribed_(false),
    stopping_(false),
    wakeUp_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
    refusalLogged_(false)
  {
    if (wakeUp_ < 0)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError,
                                      "Authorization plugin: cannot create the shared layer's event", true);
    }

    std::string reason;
    const Subscription subscription = Subscribe(reason);
    // A Redis that cannot be reached does not stop the server: Run() tries again. A refused
    // subscription keeps the link, since Redis does answer and may accept it later.
    if (subscription == Subscription_Failed ||
        !link_.Reconnect(reason))
    {
      DropSubscriber();
      LOG(WARNING) << "Authorization plugin: Redis at " << settings_.Describe() << " cannot be reached (" << reason
                   << "): starting without the shared layer, retrying in the background";
    }
    else if (subscription == Subscription_Refused)
    {
      LogRefusal(reason);
      refusalLogged_ = true;
    }
    else
    {
      LOG(WARNING) << "Authorization plugin: sharing answers, deletions and revocations with the other servers "
                   << "through Redis at " << settings_.Describe();
    }

    if (previousHash_.get() != nullptr)
    {
      LOG(WARNING) << "Authorization plugin: rotating the secret of the shared layer: answers shared under "
                   << "\"PreviousSecret\" are read too, and revocations are published under both secrets";
    }

    ShowState();
    // Started last: Run() uses the members set above, and subscriber_ belongs to that thread from
    // here on without a lock.
    thread_ = std::thread(&SharedLayer::Run, this);
  }


  SharedLayer::~SharedLayer()
  {
    Stop();
    close(wakeUp_);
  }


  // May be called before the destructor calls it again, since a joined thread is no longer
  // joinable. The flag is set before the wake-up, so that the thread finds it when it wakes; in
  // the other order it could go back to wait for up to WAIT_MS.
  void SharedLayer::Stop()
  {
    stopping_.store(true);

    const uint64_t one = 1;
    if (write(wakeUp_, &one, sizeof(one)) < 0)
    {
      // The thread sees the flag at its next wake-up anyway
    }

    if (thread_.joinable())
    {
      thread_.join();
    }
  }


  // Returns without waiting for Redis: the background thread sends the message, after an outage if
  // need be. A full queue loses its oldest message, so with 10000 waiting the new one costs the
  // first.
  void SharedLayer::PublishDeletion(Vantiro::ResourceType level, const std::string& id)
  {
    Json::Value message = Json::objectValue;
    message["origin"] = origin_;
    message["level"] = static_cast<int>(level);
    message["id"] = id;

    std::string text;
    Vantiro::Toolbox::WriteFastJson(text, message);

    {
      Vantiro::MutexLock lock(queueMutex_);
      if (deletions_.size() >= MAXIMAL_QUEUED_DELETIONS)
      {
        deletions_.pop_front();
      }
      deletions_.push_back(text);
    }

    const uint64_t one = 1;
    if (write(wakeUp_, &one, sizeof(one)) < 0)
    {
      // Sent at the thread's next wake-up
    }
  }


  void SharedLayer::QueueMessage(const std::string& text)
  {
    {
      Vantiro::MutexLock lock(queueMutex_);
      if (deletions_.size() >= MAXIMAL_QUEUED_DELETIONS)
      {
        deletions_.pop_front();
      }
      deletions_.push_back(text);
    }

    const uint64_t one = 1;
    if (write(wakeUp_, &one, sizeof(one)) < 0)
    {
      // Sent at the thread's next wake-up
    }
  }


  // The "labels" member tells this message from a deletion on the same channel; without it
  // HandleMessage() would treat it as the deletion of the resource.
  void SharedLayer::PublishLabelChange(Vantiro::ResourceType level, const std::string& id)
  {
    Json::Value message = Json::objectValue;
    message["origin"] = origin_;
    message["level"] = static_cast<int>(level);
    message["id"] = id;
    message["labels"] = true;

    std::string text;
    Vantiro::Toolbox::WriteFastJson(text, message);
    QueueMessage(text);
  }


  // Level 0 with an empty id stands for all resources; HandleLabelChange() tests for exactly this
  // pair before it checks the range of the level.
  void SharedLayer::PublishLabelChangeOfAll()
  {
    Json::Value message = Json::objectValue;
    message["origin"] = origin_;
    message["level"] = 0;
    message["id"] = "";
    message["labels"] = true;

    std::string text;
    Vantiro::Toolbox::WriteFastJson(text, message);
    QueueMessage(text);
  }


  void SharedLayer::HandleLabelChange(const Json::Value& json)
  {
    const int level = json["level"].asInt();
    const std::string id = json["id"].asString();
    const bool all = (level == 0 && id.empty());

    if (!all &&
        (level < Vantiro::ResourceType_Patient ||
         level > Vantiro::ResourceType_Instance ||
         id.empty() ||
         id.size() > MAXIMAL_RESOURCE_ID_SIZE))
    {
      LOG(WARNING) << "Authorization plugin: ignoring a malformed message on " << deletionChannel_;
      return;
    }

    if (onLabelChange_)
    {
      onLabelChange_(all, all ? Vantiro::ResourceType_Patient : static_cast<Vantiro::ResourceType>(level), id);
    }
  }


  // Takes effect on this server first, whatever the state of Redis: the digests are recorded and
  // the local answers hidden before the link is looked at. The result tells how far the revocation
  // went; Revocation_Shared needs an integer answer to each DEL and PUBLISH.
  SharedLayer::Revocation SharedLayer::RevokeToken(const std::string& tokenValue)
  {
    std::vector<std::string> digests{ hash_->Compute(tokenValue) };
    if (previousHash_.get() != nullptr)
    {
      digests.push_back(previousHash_->Compute(tokenValue));   // for the servers still on the previous secret
    }

    const int64_t now = SharedAnswerCache::GetWallClockMilliseconds();
    for (const std::string& digest : digests)
    {
      // With now at 100000 the bound is 102000, so an answer dated by a server whose clock runs a
      // little ahead does not pass as asked after the revocation.
      revocations_.Revoke(digest, now + CLOCK_MARGIN_MS, now);
    }
    // Moved after the digests are recorded: a thread that misses under the new generation and
    // fetches the shared copy then finds the token revoked. In the other order it could take the
    // old answer back into the local cache.
    generation_++;

    if (!link_.IsUp())
    {
      return Revocation_RedisOut;
    }
    else if (!subscribed_.load())
    {
      return Revocation_Unsubscribed;
    }

    std::vector<Command> commands;
    for (const std::string& digest : digests)
    {
      // The answers go before the announcement, so a server that reacts to the message finds the
      // hash already deleted. While subscribed, this server hears its own message too, and
      // ForgetToken() records the token once more.
      commands.push_back(Command{ "DEL", settings_.keyPrefix + "answers:" + digest });
      commands.push_back(Command{ "PUBLISH", revocationChannel_, digest });
    }

    std::vector<Reply> replies;
    if (!link_.Execute(replies, commands) ||
        replies.size() != commands.size())
    {
      return Revocation_RedisOut;
    }

    for (const Reply& reply : replies)
    {
      if (reply.type != Reply::Type_Integer)
      {
        return Revocation_RedisOut;
      }
    }

    return Revocation_Shared;
  }


  ISharedAnswerStore::Standing SharedLayer::GetStanding(const std::string& tokenDigest, int64_t askedAt) const
  {
    return revocations_.GetStanding(tokenDigest, askedAt);
  }


  // HGET answers nil for a missing field, which is not a string, so it counts as a miss in the
  // metrics just like an outage or a failed exchange. payload is written only when something was
  // found.
  bool SharedLayer::Fetch(std::string& payload, const std::string& key, const std::string& field)
  {
    Reply reply;
    const bool found = (IsUp() &&
                        link_.Execute(reply, Command{ "HGET", key, field }) &&
                        reply.type == Reply::Type_String);

    if (counters_ != nullptr)
    {
      counters_->CountLookup(found);
    }

    if (found)
    {
      payload = reply.text;
    }

    return found;
  }


  void SharedLayer::Put(const std::string& key, const std::string& field, const std::string& payload, uint32_t seconds)
  {
    if (!IsUp())
    {
      return;
    }

    const std::string ttl = std::to_string(seconds);

    // The hash lives as long as its longest answer: NX gives a new hash its
    // expiry, GT only lengthens it.
    std::vector<Reply> replies;
    // GT alone would not do, because Redis takes a key without expiry as one that lives forever.
    // With 40 s left, an answer of 60 s passes over NX and GT sets 60; an answer of 10 s changes
    // nothing, and the expiry in its own payload ends it.
    if (!link_.Execute(replies, std::vector<Command>{
          Command{ "HSET", key, field, payload },
          Command{ "EXPIRE", key, ttl, "NX" },
          Command{ "EXPIRE", key, ttl, "GT" } }) ||
        replies.size() != 3)
    {
      return;
    }

    if (counters_ != nullptr &&
        replies[0].type == Reply::Type_Integer)
    {
      counters_->CountStore();
    }

    if (replies[1].type == Reply::Type_Error || replies[2].type == Reply::Type_Error)
    {
      // A Redis without the options of EXPIRE: never leave the hash without expiry
      Reply ignored;
      // A plain EXPIRE replaces the time left, even by a shorter one. Other answers of the token
      // may then go early, which costs a new request to the web service.
      link_.Execute(ignored, Command{ "EXPIRE", key, ttl });
    }
  }


  void SharedLayer::Remove(const std::string& key, const std::string& field)
  {
    if (IsUp())
    {
      Reply ignored;
      link_.Execute(ignored, Command{ "HDEL", key, field });
    }
  }


  void SharedLayer::ForgetToken(const std::string& digest)
  {
    const int64_t now = SharedAnswerCache::GetWallClockMilliseconds();
    revocations_.Revoke(digest, now + CLOCK_MARGIN_MS, now);
    // Disbelieves the shared answers asked for before now + 2 s, whatever their token, because a
    // digest made with the other secret cannot be matched to this server's names.
    if (previousHash_.get() != nullptr)
    {
      // Maybe the token's name under the other secret, which this server cannot derive
      revocations_.HearSince(now + CLOCK_MARGIN_MS);
    }
    generation_++;   // the local answers are dropped at once...

    Reply ignored;
    link_.Execute(ignored, Command{ "DEL", settings_.keyPrefix + "answers:" + digest });
    generation_++;   // ...and once more when the token's hash is gone, which a caller can wait for

    LOG(INFO) << "Authorization plugin: a token was revoked, the cached answers are dropped";
  }


  // Runs on the background thread, and so do the handlers called from here: a slow one delays the
  // reading and the pings, and an exception ends up in Run(), which drops the subscription.
  void SharedLayer::HandleMessage(const std::string& channel, const std::string& message)
  {
    if (channel == revocationChannel_)
    {
      std::string digest;
      if (IsDigest(digest, message))
      {
        ForgetToken(digest);
      }
      else
      {
        LOG(WARNING) << "Authorization plugin: ignoring a message on " << revocationChannel_
                     << " that is not the hexadecimal HMAC-SHA256 of a token";
      }
    }
    else if (channel == deletionChannel_)
    {
      Json::Value json;
      if (!Vantiro::Toolbox::ReadJson(json, message) ||
          !json.isObject() ||
          !json["origin"].isString() ||
          !json["level"].isInt() ||
          !json["id"].isString())
      {
        LOG(WARNING) << "Authorization plugin: ignoring a malformed message on " << deletionChannel_;
        return;
      }

      if (json["origin"].asString() == origin_)
      {
        return;  // this server's own deletion, already done
      }

      if (json.isMember("labels") &&
          json["labels"].isBool() &&
          json["labels"].asBool())
      {
        HandleLabelChange(json);
        return;
      }

      const int level = json["level"].asInt();
      const std::string id = json["id"].asString();

      if (level < Vantiro::ResourceType_Patient ||
          level > Vantiro::ResourceType_Instance ||
          id.empty() ||
          id.size() > MAXIMAL_RESOURCE_ID_SIZE)
      {
        LOG(WARNING) << "Authorization plugin: ignoring a malformed message on " << deletionChannel_;
        return;
      }

      if (onDeletion_)
      {
        onDeletion_(static_cast<Vantiro::ResourceType>(level), id);
      }
    }
  }


  // Sends in order and stops at the first failed exchange. A message leaves the queue only after
  // its exchange, so an outage does not lose it; if Redis got it but the answer was lost, it is
  // sent twice.
  void SharedLayer::PublishQueued()
  {
    for (;;)
    {
      std::string message;
      {
        Vantiro::MutexLock lock(queueMutex_);
        if (deletions_.empty())
        {
          return;
        }
        // Copied so that the lock is not held during the exchange; threads that queue a message
        // would otherwise wait for the network.
        message = deletions_.front();
      }

      Reply reply;
      if (!link_.Execute(reply, Command{ "PUBLISH", deletionChannel_, message }))
      {
        return;  // kept for when Redis is back
      }

      Vantiro::MutexLock lock(queueMutex_);
      // A full queue may have dropped the front while the lock was free. Another message then
      // stands there that has not been sent, and it must stay.
      if (!deletions_.empty() &&
          deletions_.front() == message)
      {
        deletions_.pop_front();
      }
    }
  }


  // Uses a connection of its own, kept for the channels. One deadline covers the opening and both
  // commands, so they share timeoutMs. Until both channels are confirmed neither generation_ nor
  // subscriber_ changes, and a failure closes the new connection on return.
  SharedLayer::Subscription SharedLayer::Subscribe(std::string& reason)
  {
    const RedisConnection::Deadline deadline = SteadyClock::now() + std::chrono::milliseconds(settings_.timeoutMs);

    std::unique_ptr<RedisConnection> connection = RedisConnection::Open(reason, settings_, deadline);
    if (connection.get() == nullptr)
    {
      return Subscription_Failed;
    }

    // One command per channel, so that Redis answers each
    const std::string channels[] = { revocationChannel_, deletionChannel_ };

    std::vector<Reply> replies;
    if (!connection->Execute(replies, reason, std::vector<Command>{
          Command{ "SUBSCRIBE", channels[0] },
          Command{ "SUBSCRIBE", channels[1] } }, deadline))
    {
      return Subscription_Failed;
    }

    for (size_t i = 0; i < replies.size(); i++)
    {
      const Reply& reply = replies[i];
      if (reply.type == Reply::Type_Error)
      {
        // Redis' own words ("NOPERM ..."), which hold no secret
        refusals_.Count(reply.text);
        reason = "Redis answered: " + reply.text;
        return Subscription_Refused;
      }
      else if (reply.type != Reply::Type_Array ||
               reply.elements.size() != 3 ||
               reply.elements[0].type != Reply::Type_String ||
               reply.elements[0].text != "subscribe" ||
               reply.elements[1].type != Reply::Type_String ||
               reply.elements[1].text != channels[i])
      {
        reason = "unexpected answer to SUBSCRIBE";
        return Subscription_Failed;
      }
    }

    // Every revocation is heard from now on. One published before may have
    // been missed: the local answers are dropped, and no shared answer asked
    // for before now is believed.
    revocations_.HearSince(SharedAnswerCache::GetWallClockMilliseconds());
    generation_++;

    subscriber_ = std::move(connection);
    // Set after the generation and the hearing time, so that a request thread that sees the flag
    // also finds them moved.
    subscribed_.store(true);
    return Subscription_Done;
  }


  void SharedLayer::DropSubscriber()
  {
    subscribed_.store(false);
    subscriber_.reset();
  }


  // Returns false only when receiving fails. Complete answers of whatever kind set heard, the one
  // to PING included, because they prove that the subscription is alive; only messages are acted
  // on.
  bool SharedLayer::ReadSubscription(bool& heard, std::string& reason)
  {
    std::vector<Reply> replies;
    if (!subscriber_->Receive(replies, reason))
    {
      return false;
    }

    heard = !replies.empty();   // a part of an answer is not an answer

    for (const Reply& reply : replies)
    {
      if (IsSubscriptionMessage(reply))
      {
        HandleMessage(reply.elements[1].text, reply.elements[2].text);
      }
    }

    return true;
  }


  void SharedLayer::LogRefusal(const std::string& reason) const
  {
    LOG(WARNING) << "Authorization plugin: Redis at " << settings_.Describe() << " refuses this server's subscription to "
                 << revocationChannel_ << " and " << deletionChannel_ << " (" << reason << "): this server would not "
                 << "hear of revoked tokens, so it leaves the servers' shared answers, deletions and revocations unused "
                 << "until Redis accepts it (give its Redis user these channels, e.g. with the rule &"
                 << settings_.keyPrefix << "*); answering from the local caches and the web service";
  }


  void SharedLayer::ShowState() const
  {
    if (counters_ != nullptr)
    {
      counters_->SetState(!IsUp() ? Metrics::SharedLayerCounters::State_Out :
                          refusals_.IsRefusing() ? Metrics::SharedLayerCounters::State_Degraded :
                          Metrics::SharedLayerCounters::State_Sharing);
    }
  }


  // lastHeard is the time of the last complete answer on a subscription, or of the latest
  // successful one. Losing the connection does not reset it, so the cut-off measures the whole
  // time without news and not just the time since the loss was noticed.
  void SharedLayer::Run()
  {
    const SteadyClock::duration cutOff = std::chrono::seconds(settings_.cutOffSeconds);
    SteadyClock::time_point lastCutOff = SteadyClock::time_point::min();   // when the cached answers were last left
    bool cutOffLogged = false;

    // A sound subscription is heard from well within the cut-off
    const SteadyClock::duration pingAfter = std::min<SteadyClock::duration>(SUBSCRIPTION_SILENCE, cutOff / 4);

    bool pingSent = false;
    SteadyClock::time_point lastHeard = SteadyClock::now();
    SteadyClock::time_point nextSubscription = SteadyClock::now();
    bool wasUp = link_.IsUp();
    bool failed = false;
    bool unread = (subscriber_.get() != nullptr);   // messages may have come with the answers to the subscription

    while (!stopping_.load())
    {
      try
      {
        std::string reason;

        if (!link_.IsUp() &&
            link_.Reconnect(reason))
        {
          LOG(WARNING) << "Authorization plugin: Redis at " << settings_.Describe()
                       << " is reached again: the servers share answers, deletions and revocations again";
        }

        // Waits for the link, because a failed attempt marks it down and Reconnect() must then
        // succeed first. nextSubscription only holds back the attempts after a refusal.
        if (subscriber_.get() == nullptr &&
            link_.IsUp() &&
            SteadyClock::now() >= nextSubscription)
        {
          switch (Subscribe(reason))
          {
            case Subscription_Done:
            {
              if (refusalLogged_)
              {
                LOG(WARNING) << "Authorization plugin: Redis at " << settings_.Describe()
                             << " accepts this server's subscription to " << revocationChannel_ << " and "
                             << deletionChannel_ << ": this server shares answers, deletions and revocations "
                             << "with the other servers from now on";
                refusalLogged_ = false;
              }

              if (cutOffLogged)
              {
                LOG(WARNING) << "Authorization plugin: this server hears the revocations on " << revocationChannel_
                             << " again: it uses its cached answers again";
                cutOffLogged = false;
              }

              pingSent = false;
              lastHeard = SteadyClock::now();
              unread = true;
              break;
            }

            // A refusal leaves the link up, since Redis does answer; only the subscription is
            // tried again, 1 s later, and the line is logged once.
            case Subscription_Refused:
              if (!refusalLogged_)
              {
                LogRefusal(reason);
                refusalLogged_ = true;
              }
              nextSubscription = SteadyClock::now() + REFUSED_SUBSCRIPTION_RETRY;
              break;

            default:
              link_.MarkDown(reason);
              break;
          }
        }

        // wasUp is the state at the previous pass, so a loss seen here moves the generation once
        // and not on each pass of the outage. The cut-off below covers the time after it.
        if (wasUp && !link_.IsUp())
        {
          generation_++;  // revocations may be missed from now on
          refusalLogged_ = false;   // logged again after the outage's own lines
        }
        wasUp = link_.IsUp();

        if (IsUp())
        {
          PublishQueued();
        }

        // Deaf to the revocations for too long: what is cached may have been revoked meanwhile
        const SteadyClock::time_point now = SteadyClock::now();
        const SteadyClock::time_point cutOffAt = std::max(lastHeard, lastCutOff) + cutOff;
        // With a cut-off of 5 s and the last answer at 100 s, the generation moves just after 105
        // s and then about every 5 s, because lastCutOff becomes the later of the two. Answers
        // cached in between are used for about that long at most.
        if (now > cutOffAt)
        {
          generation_++;
          lastCutOff = now;

          if (!cutOffLogged)
          {
            LOG(WARNING) << "Authorization plugin: this server has heard nothing from Redis on " << revocationChannel_
                         << " for more than " << settings_.cutOffSeconds << " s (\"CutOffSeconds\"): it may have "
                         << "missed revoked tokens, so it stops using the answers it cached and asks the web service "
                         << "again, every " << settings_.cutOffSeconds << " s until it hears Redis again";
            cutOffLogged = true;
          }
        }

        ShowState();

        // The cast drops the fraction, so 1 is added: with 1.7 ms left, a wait of 1 ms would end
        // before the cut-off and the loop would have to wait again.
        const int64_t untilCutOff = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(lastHeard, lastCutOff) + cutOff - now).count() + 1;

        struct pollfd fds[2];
        fds[0].fd = wakeUp_;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        // poll() ignores a negative descriptor, so without a subscription only wakeUp_ or the time
        // limit ends the wait.
        fds[1].fd = (subscriber_.get() == nullptr ? -1 : subscriber_->GetSocket());
        fds[1].events = POLLIN;
        fds[1].revents = 0;

        poll(fds, 2, static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(WAIT_MS, untilCutOff))));

        if (fds[0].revents & POLLIN)
        {
          uint64_t count;
          // Reading resets the eventfd's counter, however many writes it sums up; left unread, it
          // would make the following poll() return at once.
          if (read(wakeUp_, &count, sizeof(count)) < 0)
          {
            // Nothing was pending
          }
        }

        if (subscriber_.get() != nullptr)
        {
          bool heard = false;
          // A hang-up or an error counts as readable, so that ReadSubscription() meets it and
          // gives the reason. unread covers what was taken from the socket along with the answers
          // to SUBSCRIBE, which poll() would not report.
          const bool readable = (unread || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)));
          unread = false;

          if (readable &&
              !ReadSubscription(heard, reason))
          {
            link_.MarkDown(reason);   // first: a revocation meanwhile says that Redis is out
            DropSubscriber();
          }
          else if (heard)
          {
            lastHeard = SteadyClock::now();
            pingSent = false;
          }
          else if (SteadyClock::now() - lastHeard > pingAfter)
          {
            // With a cut-off of 2 s the PING goes out after 500 ms of silence, with 5 s after 1000
            // ms (the smaller of 1000 and 1250). Sending it leaves lastHeard alone, so more than
            // 2000 ms since the last answer, with the PING unanswered, take the link down.
            if (!pingSent)
            {
              if (subscriber_->Send(reason, Command{ "PING" }))
              {
                pingSent = true;
              }
              else
              {
                link_.MarkDown(reason);
                DropSubscriber();
              }
            }
            else if (SteadyClock::now() - lastHeard > 2 * SUBSCRIPTION_SILENCE)
            {
              link_.MarkDown("no answer on the subscription");
              DropSubscriber();
            }
          }
        }
      }
      catch (Vantiro::VantiroException& e)
      {
        failed = true;
        LOG(ERROR) << "Authorization plugin: shared layer: " << e.What();
      }
      catch (std::exception& e)
      {
        failed = true;
        LOG(ERROR) << "Authorization plugin: shared layer: " << e.what();
      }
      catch (...)
      {
        failed = true;
        LOG(ERROR) << "Authorization plugin: shared layer: unhandled internal exception";
      }

      // Messages received along with the one that failed may be lost, so the subscription is given
      // up: the next Subscribe() moves the generation and the hearing time, which covers them. The
      // pause keeps a repeated exception from turning this into a busy loop.
      if (failed)
      {
        DropSubscriber();
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS));
        failed = false;
      }
    }
  }
}
