/**
 * Answers the questions of the URI parser about the host's resource
 * hierarchy (parent links, DICOM UID <-> host identifier, labels) from four
 * expiring caches, and fills them from the host on a miss. One host read of a
 * resource stores everything it tells: its UID, the reverse UID mapping, its
 * labels, its own parent link and the parent links of all its children.
 *
 * Only labels, and the patients found for a PatientID (kept with the labels),
 * expire (after the labels' validity, 60 seconds by default, for changes made
 * behind the plug-in's back); the other entries leave by eviction
 * or by Invalidate (a deletion reported by the host). Negative answers are
 * never stored: an unknown resource is asked for again on the next call, and
 * neither are labels that the ","-joined form cannot give back unchanged.
 *
 * A label change let through to the host (NoteLabelChange, NoteLabelChangeOfAll)
 * drops the labels entry, and for the settling time that follows (the labels'
 * validity, at least 10 seconds) the labels of that resource are read from
 * the host at each call and never stored: the host does not say when it has
 * served the change, and a read made while it serves it may still give the
 * old labels. A read that began before a change stores nothing either. The
 * settling time is at least the validity, so an entry stored by a read that
 * overlapped the change has expired when the settling time ends.
 *
 * Thread-safety: each of the four caches is safe for concurrent use, so every
 * single cache operation is atomic; a sequence of them is not (an invalidation
 * may interleave with a lookup). A miss that several threads meet at once is
 * read from the host once: the first thread reads, the others wait for its
 * answer (one single flight per kind of host read, keyed by the cache key), and
 * a thread that starts a read first looks at the cache again, so a read that
 * has just ended is not made twice. A read by host identifier also stores the
 * UID -> identifier mapping, and a lookup by UID the reverse; a lookup by UID
 * that misses first waits for the reads by identifier of its level that are
 * running (one of them may be of the same resource: a viewer asks for a file
 * by identifier and for its frames by UID at the same moment), then looks at
 * the cache again, so that one host read answers both. The resources whose
 * labels are settling are kept in a map under a mutex of its own, looked at
 * only while one is settling (an atomic says so).
 */
#pragma once

#include "../Caches/ICacheFactory.h"
#include "../Caches/MemoryCache.h"
#include "VantiroResource.h"
#include "../../Framework/RunningReads.h"
#include "../../Framework/SingleFlight.h"
#include "../../Framework/Mutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VantiroPlugins
{
  class ResourceHierarchyCache
  {
  private:
    IRestCallObserver* hostCalls_;          // null: not counted
    std::unique_ptr<ICache> parentLinks_;   // key of a child -> host identifier of its parent
    std::unique_ptr<ICache> dicomUids_;     // key of a resource -> its DICOM UID (possibly empty)
    std::unique_ptr<ICache> vantiroIds_;    // key of (level, DICOM UID) -> host identifier
    std::unique_ptr<ICache> labels_;        // key of a resource -> its labels, sorted, joined with ","

    /** What one read of a resource gave the threads that waited for it. */
    struct HierarchyRead
    {
      enum Source
      {
        Source_Host,          // read from the host: known, parent and labels as the read left them
        Source_CachedParent,  // the parent link was in the cache after all: parent
        Source_CachedLabels   // the labels were in the cache after all: labels
      };

      Source source = Source_Host;
      bool known = false;
      VantiroResource parent;
      std::set<std::string> labels;
    };

    /** One host lookup of an identifier or a UID. */
    struct ValueRead
    {
      bool found = false;
      std::string value;
    };

    // A host read that raises is made again by each waiter: each request reports its own failure
    Vantiro::SingleFlight<HierarchyRead> hierarchyReads_{Vantiro::SingleFlightFailure_Retried};  // by resource key
    Vantiro::SingleFlight<ValueRead> dicomUidReads_{Vantiro::SingleFlightFailure_Retried};       // by resource key
    Vantiro::SingleFlight<ValueRead> vantiroIdReads_{Vantiro::SingleFlightFailure_Retried};      // by (level, UID) key
    // Host reads by identifier, by level: a viewer's cold load of 500 instances makes 591 host REST calls, 854 without
    Vantiro::RunningReads readsById_;

    uint32_t labelsValidity_;    // seconds; 0: labels are never stored
    int64_t settlingMs_;         // how long labels are read from the host after a change
    MemoryCache::Clock clock_;

    std::atomic<uint64_t> labelChanges_{0};    // label changes noted so far
    std::atomic<bool> anySettling_{false};     // false: settling_ is empty and no change of all labels settles
    Vantiro::Mutex settlingMutex_;
    std::unordered_map<std::string, int64_t> settling_ GUARDED_BY(settlingMutex_);   // key -> end (ms)
    int64_t allSettlingUntil_ GUARDED_BY(settlingMutex_) = 0;                       // ms
    int64_t lastSettlingUntil_ GUARDED_BY(settlingMutex_) = 0;                      // the latest end of all

    int64_t NowMs() const;

    /** Whether the labels of key are to be read from the host without being stored. */
    bool IsSettling(const std::string& key);

    void Settle(const std::string* key);

    /** The cached value of key, or the one that readFromHost gives (then stored without expiry). */
    static bool LookupValue(std::string& value, ICache& cache, Vantiro::SingleFlight<ValueRead>& reads,
                            const std::string& key, const std::function<bool(std::string&)>& readFromHost);

    /** The read of resource, or the cached entry that the source names when a read ended just before. */
    HierarchyRead ReadHierarchy(const std::string& key,
                                const VantiroResource& resource,
                                HierarchyRead::Source recheck);

    void LinkParent(const VantiroResource& child, const VantiroResource& parent);

    /** One host read of resource, everything it tells stored. False (nothing stored) when unknown. */
    bool UpdateResourceFromVantiro(VantiroResource& parent,
                                   std::set<std::string>& labels,
                                   const VantiroResource& resource);

  public:
    /** Creates the four caches from factory; a factory that gives no cache raises InternalError.
     *  The host calls made to fill them are reported to hostCalls, if any (which outlives this).
     *  Labels are kept labelsValidity seconds (0: never); clock times the settling after a change. */
    explicit ResourceHierarchyCache(ICacheFactory& factory, IRestCallObserver* hostCalls = nullptr,
                                    uint32_t labelsValidity = 60,
                                    const MemoryCache::Clock& clock = MemoryCache::GetWallClockTime);

    ResourceHierarchyCache(const ResourceHierarchyCache&) = delete;
    ResourceHierarchyCache& operator=(const ResourceHierarchyCache&) = delete;

    /** The decimal level (1 patient .. 4 instance), "|", then text. */
    static std::string ComputeKey(Vantiro::ResourceType level, const std::string& text);

    /** False for an unknown resource and for a patient. */
    bool LookupParent(std::string& parentId, const VantiroResource& resource);

    bool LookupParent(std::string& parentId, Vantiro::ResourceType level, const std::string& vantiroId);

    /** True only if both parents are found; outputs of a first success stay written. */
    bool LookupSeries(std::string& patientId, std::string& studyId, const std::string& seriesId);

    bool LookupInstance(std::string& patientId, std::string& studyId, std::string& seriesId,
                        const std::string& instanceId);

    /** Host identifiers of every patient with this PatientID (VantiroResource::LookupPatients), kept as long
     *  as labels are, since the host reports no new patient; an empty answer is not kept. */
    void LookupPatients(std::vector<std::string>& ids, const std::string& patientId);

    /** UID of the resource, from the cache only: false on a miss, without asking the host. */
    bool LookupCachedDicomUid(std::string& dicomUid, Vantiro::ResourceType level, const std::string& vantiroId);

    /** UID of the resource (possibly empty). */
    bool LookupDicomUid(std::string& dicomUid, Vantiro::ResourceType level, const std::string& vantiroId);

    /** Host identifier of the resource with this UID. */
    bool LookupVantiroId(std::string& vantiroId, Vantiro::ResourceType level, const std::string& dicomUid);

    /** labels is replaced; an unknown resource gives no label and no error. */
    void GetLabels(std::set<std::string>& labels, const VantiroResource& resource);

    void GetLabels(std::set<std::string>& labels, Vantiro::ResourceType level, const std::string& vantiroId);

    /** Drops the parent link, the UID and the labels of one resource; nothing cascades. */
    void Invalidate(Vantiro::ResourceType level, const std::string& vantiroId);

    /** The labels of one resource are being changed on the host: they are read from the host until
     *  the settling time has passed. */
    void NoteLabelChange(Vantiro::ResourceType level, const std::string& vantiroId);

    /** The same for every resource (a change that does not say which resources it touches). */
    void NoteLabelChangeOfAll();
  };
}
