/*
 * Answers questions about host resources (parent, UID, host identifier, labels) from four caches,
 * and reads the host on a miss. One hierarchy read can fill all four at once. Requests that miss
 * the same key together share one read through ReadHierarchy or LookupValue. Labels follow a
 * stricter path: after NoteLabelChange or NoteLabelChangeOfAll a settling time runs, during which
 * GetLabels asks the host directly and UpdateResourceFromVantiro stores no labels.
 */
#include "ResourceHierarchyCache.h"

#include "../../Framework/InputChecks.h"
#include "../../Framework/Logging.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/VantiroException.h"

#include <algorithm>
#include <iterator>
#include <list>

namespace VantiroPlugins
{
  namespace
  {
    // The host serves a label change in far less: labels read during it are never stored
    const int64_t MINIMAL_SETTLING_MS = 10000;

    // Resources settling at once beyond which every resource settles instead
    const size_t MAXIMAL_SETTLING = 10000;

    std::unique_ptr<ICache> CreateCache(ICacheFactory& factory, const char* name)
    {
      std::unique_ptr<ICache> cache = factory.CreateNamed(name);
      // Refused here, so that the methods can use the four caches without testing for null.
      if (cache == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
      }

      return cache;
    }
  }


  // The settling time is at least as long as a label entry lives: a validity of 60 gives 60000 ms,
  // while 5 or 0 gives the minimum of 10000 ms. NoteLabelChangeOfAll depends on this. The cast
  // comes before the multiplication, since 4294968 s times 1000 would no longer fit in 32 bits.
  ResourceHierarchyCache::ResourceHierarchyCache(ICacheFactory& factory, IRestCallObserver* hostCalls,
                                                 uint32_t labelsValidity, const MemoryCache::Clock& clock) :
    hostCalls_(hostCalls),
    parentLinks_(CreateCache(factory, "parent-links")),
    dicomUids_(CreateCache(factory, "dicom-uids")),
    vantiroIds_(CreateCache(factory, "vantiro-ids")),
    labels_(CreateCache(factory, "labels")),
    labelsValidity_(labelsValidity),
    settlingMs_(std::max<int64_t>(MINIMAL_SETTLING_MS, static_cast<int64_t>(labelsValidity) * 1000)),
    clock_(clock)
  {
  }


  int64_t ResourceHierarchyCache::NowMs() const
  {
    static const boost::posix_time::ptime EPOCH(boost::gregorian::date(1970, 1, 1));
    return (clock_() - EPOCH).total_milliseconds();
  }


  bool ResourceHierarchyCache::IsSettling(const std::string& key)
  {
    // With nothing settling, the atomic flag answers without the mutex.
    if (!anySettling_.load())
    {
      return false;
    }

    const int64_t now = NowMs();

    Vantiro::MutexLock lock(settlingMutex_);
    // lastSettlingUntil_ is the deadline of the latest Settle, and every deadline lies settlingMs_
    // after its call, so once it has passed the whole map can go. A deadline equal to now counts
    // as over.
    if (lastSettlingUntil_ <= now)
    {
      settling_.clear();
      anySettling_.store(false);
      return false;
    }

    auto found = settling_.find(key);
    return (allSettlingUntil_ > now ||
            (found != settling_.end() && found->second > now));
  }


  // A null key means every resource. The deadline is renewed by each call, so repeated changes to
  // one resource extend its settling time.
  void ResourceHierarchyCache::Settle(const std::string* key)
  {
    const int64_t now = NowMs();
    const int64_t until = now + settlingMs_;

    {
      Vantiro::MutexLock lock(settlingMutex_);
      if (key != nullptr &&
          settling_.size() >= MAXIMAL_SETTLING)
      {
        for (auto it = settling_.begin(); it != settling_.end(); )
        {
          it = (it->second <= now ? settling_.erase(it) : std::next(it));
        }
      }

      // Still full after the sweep: with 10000 keys settling, one more call makes every resource
      // settle. The single keys can be dropped because the common deadline is not earlier than
      // theirs.
      if (key == nullptr ||
          settling_.size() >= MAXIMAL_SETTLING)
      {
        allSettlingUntil_ = until;
        settling_.clear();
      }
      else
      {
        settling_[*key] = until;
      }

      lastSettlingUntil_ = until;
      anySettling_.store(true);
    }

    // Reads running now began before the change: they store no labels
    labelChanges_++;
  }


  void ResourceHierarchyCache::NoteLabelChange(Vantiro::ResourceType level, const std::string& vantiroId)
  {
    LOG(INFO) << "Labels of " << Vantiro::EnumerationToString(level)
              << " resource with ID " << vantiroId << " are changing: reading them from the host";

    const std::string key = ComputeKey(level, vantiroId);
    // Comes before the removal: from here on a new read of this key stores no labels. The other
    // way round, a read ending between the two steps could put the old labels back.
    Settle(&key);
    labels_->Invalidate(key);
  }


  void ResourceHierarchyCache::NoteLabelChangeOfAll()
  {
    LOG(INFO) << "Labels of any resource may be changing: reading them from the host";

    // The entries stored before expire before the settling time ends, in which none is looked at
    Settle(nullptr);
  }


  // The level number keeps equal texts of different levels apart: level number 2 and text "1.2.3"
  // give "2|1.2.3". Host identifiers and DICOM UIDs get keys of the same form, so a cache must be
  // asked with the kind of text it is keyed by.
  std::string ResourceHierarchyCache::ComputeKey(Vantiro::ResourceType level, const std::string& text)
  {
    return std::to_string(static_cast<int>(level)) + "|" + text;
  }


  void ResourceHierarchyCache::LinkParent(const VantiroResource& child, const VantiroResource& parent)
  {
    LOG(INFO) << "Linking " << Vantiro::EnumerationToString(child.GetLevel())
              << " \"" << child.GetIdentifier() << "\" to its parent "
              << Vantiro::EnumerationToString(parent.GetLevel())
              << " \"" << parent.GetIdentifier() << "\"";

    parentLinks_->Store(ComputeKey(child.GetLevel(), child.GetIdentifier()), parent.GetIdentifier(), 0);
  }


  // Reads a resource once from the host and stores what the answer tells about it and its
  // neighbours. Nothing is stored when GetHierarchy fails. The labels are handed back even when
  // they are not cached, so the caller can use them for its own request.
  bool ResourceHierarchyCache::UpdateResourceFromVantiro(VantiroResource& parent,
                                                         std::set<std::string>& labels,
                                                         const VantiroResource& resource)
  {
    const std::string key = ComputeKey(resource.GetLevel(), resource.GetIdentifier());
    // Both are taken before the host is asked. The counter reveals a change noted during the read,
    // even one whose settling time is already over at the end; settledBefore reveals a read begun
    // inside a settling time that ended meanwhile.
    const uint64_t changesBefore = labelChanges_.load();
    const bool settledBefore = !IsSettling(key);

    std::string dicomUid;
    std::list<VantiroResource> children;
    if (!resource.GetHierarchy(dicomUid, parent, children, labels, hostCalls_))
    {
      return false;
    }

    dicomUids_->Store(key, dicomUid, 0);

    if (!dicomUid.empty())
    {
      // Resources without a UID would all share one reverse key, whose answer would then be wrong
      vantiroIds_->Store(ComputeKey(resource.GetLevel(), dicomUid), resource.GetIdentifier(), 0);
    }

    std::string joined;
    Vantiro::Toolbox::JoinStrings(joined, labels, ",");

    std::set<std::string> readBack;
    Vantiro::Toolbox::SplitString(readBack, joined, ',');
    if (!settledBefore ||
        changesBefore != labelChanges_.load() ||
        labelsValidity_ == 0 ||
        IsSettling(key))
    {
      // Labels read while they may be changing on the host are this request's only
    }
    else if (readBack == labels)
    {
      labels_->Store(key, joined, labelsValidity_);
    }
    else
    {
      // A label holding "," (or a lone empty label) would be read back as other labels, which could
      // grant what the host's labels do not: such a resource has its labels read from the host each time
      labels_->Invalidate(key);
    }

    // Reading a study links each of its series to it, so a later LookupParent of such a series can
    // find the answer in the cache.
    for (const VantiroResource& child : children)
    {
      LinkParent(child, resource);
    }

    if (parent.IsValid())
    {
      LinkParent(resource, parent);
    }

    return true;
  }


  // GetLabels and LookupParent share this read under one key, so a caller can receive an answer
  // produced for the other question. The source field tells which: a host read carries both parent
  // and labels, a cached answer only the one named by recheck. Callers must test it before using
  // the result.
  ResourceHierarchyCache::HierarchyRead ResourceHierarchyCache::ReadHierarchy(const std::string& key,
                                                                              const VantiroResource& resource,
                                                                              HierarchyRead::Source recheck)
  {
    return hierarchyReads_.Run(key, [&] {
      HierarchyRead read;
      std::string cached;

      // The caller's miss may be out of date: a read that ended just before this one began has
      // filled the cache.
      if (recheck == HierarchyRead::Source_CachedParent &&
          parentLinks_->Retrieve(cached, key))
      {
        read.source = HierarchyRead::Source_CachedParent;
        read.known = true;
        read.parent = VantiroResource(Vantiro::GetParentResourceType(resource.GetLevel()), cached);
      }
      else if (recheck == HierarchyRead::Source_CachedLabels &&
               labels_->Retrieve(cached, key))
      {
        read.source = HierarchyRead::Source_CachedLabels;
        read.known = true;
        Vantiro::Toolbox::SplitString(read.labels, cached, ',');
      }
      else
      {
        // Announces the read to LookupVantiroId until the block ends, by which time the reverse
        // entry is stored.
        const Vantiro::RunningReads::Scope running(readsById_, resource.GetLevel());
        read.source = HierarchyRead::Source_Host;
        read.known = UpdateResourceFromVantiro(read.parent, read.labels, resource);
      }

      return read;
    });
  }


  bool ResourceHierarchyCache::LookupParent(std::string& parentId, const VantiroResource& resource)
  {
    const std::string key = ComputeKey(resource.GetLevel(), resource.GetIdentifier());

    for (;;)
    {
      if (parentLinks_->Retrieve(parentId, key))
      {
        return true;
      }

      const HierarchyRead read = ReadHierarchy(key, resource, HierarchyRead::Source_CachedParent);
      if (read.source == HierarchyRead::Source_CachedLabels)
      {
        continue;  // another thread's answer for another question: ask again
      }

      // A resource known to the host but without a parent, such as a patient, gives false just
      // like an unknown one.
      if (read.known &&
          read.parent.IsValid())
      {
        parentId = read.parent.GetIdentifier();
        return true;
      }
      else
      {
        return false;
      }
    }
  }


  bool ResourceHierarchyCache::LookupParent(std::string& parentId, Vantiro::ResourceType level,
                                            const std::string& vantiroId)
  {
    return LookupParent(parentId, VantiroResource(level, vantiroId));
  }


  bool ResourceHierarchyCache::LookupSeries(std::string& patientId, std::string& studyId,
                                            const std::string& seriesId)
  {
    // The order matters: the first call fills studyId, which the second one needs. When the second
    // fails studyId is already set, so the outputs count only if the result is true.
    return (LookupParent(studyId, Vantiro::ResourceType_Series, seriesId) &&
            LookupParent(patientId, Vantiro::ResourceType_Study, studyId));
  }


  bool ResourceHierarchyCache::LookupInstance(std::string& patientId, std::string& studyId, std::string& seriesId,
                                              const std::string& instanceId)
  {
    return (LookupParent(seriesId, Vantiro::ResourceType_Instance, instanceId) &&
            LookupSeries(patientId, studyId, seriesId));
  }


  bool ResourceHierarchyCache::LookupCachedDicomUid(std::string& dicomUid, Vantiro::ResourceType level,
                                                    const std::string& vantiroId)
  {
    // Asks the cache alone; false means not cached, and says nothing about the host.
    return dicomUids_->Retrieve(dicomUid, ComputeKey(level, vantiroId));
  }


  bool ResourceHierarchyCache::LookupValue(std::string& value, ICache& cache,
                                           Vantiro::SingleFlight<ValueRead>& reads, const std::string& key,
                                           const std::function<bool(std::string&)>& readFromHost)
  {
    if (cache.Retrieve(value, key))
    {
      return true;
    }

    // One host read for all the requests that miss this key at the same moment; the reader looks
    // at the cache again first, so a read that has just finished is not repeated.
    const ValueRead read = reads.Run(key, [&] {
      ValueRead result;
      if (cache.Retrieve(result.value, key))
      {
        result.found = true;
      }
      else if (readFromHost(result.value))
      {
        cache.Store(key, result.value, 0);
        result.found = true;
      }
      return result;
    });

    // A failed read is not stored, so the next request for the key asks the host again.
    if (read.found)
    {
      value = read.value;
    }

    return read.found;
  }


  bool ResourceHierarchyCache::LookupDicomUid(std::string& dicomUid, Vantiro::ResourceType level,
                                              const std::string& vantiroId)
  {
    const std::string key = ComputeKey(level, vantiroId);
    if (dicomUids_->Retrieve(dicomUid, key))
    {
      return true;
    }

    return LookupValue(dicomUid, *dicomUids_, dicomUidReads_, key,
                       [&](std::string& value)
                       {
                         const Vantiro::RunningReads::Scope running(readsById_, level);
                         if (!VantiroResource(level, vantiroId).GetDicomUid(value, hostCalls_))
                         {
                           return false;
                         }

                         if (!value.empty())
                         {
                           vantiroIds_->Store(ComputeKey(level, value), vantiroId, 0);
                         }
                         return true;
                       });
  }


  bool ResourceHierarchyCache::LookupVantiroId(std::string& vantiroId, Vantiro::ResourceType level,
                                               const std::string& dicomUid)
  {
    const std::string key = ComputeKey(level, dicomUid);
    if (vantiroIds_->Retrieve(vantiroId, key))
    {
      return true;
    }


    // A read by identifier that is running at this level may be of this very resource: its answer
    // holds the UID, which it stores with the identifier
    readsById_.WaitForRunning(level);

    // LookupValue looks at the cache again, which is where a read awaited above has left its
    // answer: if it was of series s1 with UID 1.3, the entry for 1.3 now gives s1 and no host
    // lookup follows.
    return LookupValue(vantiroId, *vantiroIds_, vantiroIdReads_, key,
                       [&](std::string& value)
                       {
                         if (!VantiroResource::LookupVantiroId(value, level, dicomUid, hostCalls_))
                         {
                           return false;
                         }

                         dicomUids_->Store(ComputeKey(level, value), dicomUid, 0);
                         return true;
                       });
  }


  void ResourceHierarchyCache::GetLabels(std::set<std::string>& labels, const VantiroResource& resource)
  {
    labels.clear();

    const std::string key = ComputeKey(resource.GetLevel(), resource.GetIdentifier());

    if (IsSettling(key))
    {
      // Neither the cache nor a read already running: either may hold the labels from before the change
      std::string dicomUid;
      VantiroResource parent;
      std::list<VantiroResource> children;
      if (!resource.GetHierarchy(dicomUid, parent, children, labels))
      {
        // Whatever the failed read left behind is dropped: the resource then counts as having no
        // labels.
        labels.clear();
      }
      return;
    }

    for (;;)
    {
      std::string joined;
      if (labels_->Retrieve(joined, key))
      {
        Vantiro::Toolbox::SplitString(labels, joined, ',');
        return;
      }

      HierarchyRead read = ReadHierarchy(key, resource, HierarchyRead::Source_CachedLabels);
      if (read.source == HierarchyRead::Source_CachedParent)
      {
        continue;  // another thread's answer for another question: ask again
      }

      labels.swap(read.labels);
      return;
    }
  }


  void ResourceHierarchyCache::GetLabels(std::set<std::string>& labels, Vantiro::ResourceType level,
                                         const std::string& vantiroId)
  {
    GetLabels(labels, VantiroResource(level, vantiroId));
  }


  // Several host patients can carry the same PatientID, so the answer is a list; it comes out
  // sorted and without duplicates because it passes through a set.
  void ResourceHierarchyCache::LookupPatients(std::vector<std::string>& ids, const std::string& patientId)
  {
    ids.clear();

    // Beside the labels of the patients, under a key that no host identifier can give
    const std::string key = ComputeKey(Vantiro::ResourceType_Patient, "PatientID=" + patientId);

    std::string joined;
    if (!labels_->Retrieve(joined, key))
    {
      for (const std::string& id : VantiroResource::LookupPatients(patientId, hostCalls_))
      {
        if (Vantiro::InputChecks::IsHostIdentifier(id))   // hence without ","
        {
          joined += (joined.empty() ? "" : ",") + id;
        }
      }

      // An empty answer is not kept, so a patient that arrives later is found at the next call.
      if (!joined.empty() &&
          labelsValidity_ != 0)
      {
        labels_->Store(key, joined, labelsValidity_);
      }
    }

    std::set<std::string> unique;
    Vantiro::Toolbox::SplitString(unique, joined, ',');
    ids.assign(unique.begin(), unique.end());
  }


  void ResourceHierarchyCache::Invalidate(Vantiro::ResourceType level, const std::string& vantiroId)
  {
    LOG(INFO) << "Invalidating " << Vantiro::EnumerationToString(level)
              << " resource with ID: " << vantiroId;

    // These three caches are keyed by host identifier, so one key serves them all. Only this
    // resource's own entries go; its parent and children keep theirs.
    const std::string key = ComputeKey(level, vantiroId);
    parentLinks_->Invalidate(key);
    dicomUids_->Invalidate(key);
    labels_->Invalidate(key);
  }
}
