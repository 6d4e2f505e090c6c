/**
 * Answers the questions of the URI parser about the host's resource
 * hierarchy (parent links, DICOM UID <-> host identifier, labels) from four
 * expiring caches, and fills them from the host on a miss. One host read of a
 * resource stores everything it tells: its UID, the reverse UID mapping, its
 * labels, its own parent link and the parent links of all its children.
 *
 * Only labels expire (after 60 seconds); the other entries leave by eviction
 * or by Invalidate (a deletion reported by the host). Negative answers are
 * never stored: an unknown resource is asked for again on the next call, and
 * neither are labels that the ","-joined form cannot give back unchanged.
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
 * the cache again, so that one host read answers both.
 *
 * When the four caches are MemoryCache objects (they are in production), the
 * chains that a thread resolves are kept in its ResolvedChainMemo, with the
 * versions of the caches: the same chain asked for again before any cache
 * changed (a store, a removal, an eviction) and before its labels expire is
 * appended from there, as the lookups would have given it (their hits are
 * counted for the metrics all the same).
 */
#pragma once

#include "../Request/AccessedResource.h"
#include "../Caches/ICacheFactory.h"
#include "ResolvedChainMemo.h"
#include "VantiroResource.h"
#include "../../Framework/RunningReads.h"
#include "../../Framework/SingleFlight.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace VantiroPlugins
{
  class MemoryCache;

  class ResourceHierarchyCache
  {
  public:
    /** What the lookups of one chain were read at: the caches' versions before the first, and the
     *  earliest expiration of the labels read. The readings of a thread nest (a DICOMweb series chain
     *  holds a study chain): the labels that one reads, and the chains that it appends from the memo,
     *  count for every reading of the thread that is open. Lives on the stack of its thread only. */
    class ChainReading
    {
      friend class ResourceHierarchyCache;

      ResolvedChainMemo::Stamp stamp_;
      boost::posix_time::ptime expiration_{boost::posix_time::pos_infin};
      uint64_t misses_ = 0;  // the thread's count of lookups that missed a cache, when reading began
      ChainReading* outer_;

      /** Lowers the expiration of every open reading of the thread to expiration. */
      static void Expires(const boost::posix_time::ptime& expiration);

    public:
      ChainReading();
      ~ChainReading();

      ChainReading(const ChainReading&) = delete;
      ChainReading& operator=(const ChainReading&) = delete;
    };

    /** The lookups that a chain appended from the memo stands for, per cache (for the metrics). */
    struct ChainLookups
    {
      uint32_t parentLinks;
      uint32_t dicomUids;
      uint32_t vantiroIds;
      uint32_t labels;
    };

  private:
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
    Vantiro::RunningReads readsById_;                      // host reads by identifier, by level

    // The four caches again when they are all MemoryCache objects (else null, and nothing is memoised)
    MemoryCache* parentLinksMemory_ = nullptr;
    MemoryCache* dicomUidsMemory_ = nullptr;
    MemoryCache* vantiroIdsMemory_ = nullptr;
    MemoryCache* labelsMemory_ = nullptr;
    uint64_t memoOwner_ = 0;  // 0 when nothing is memoised

    void GetStamp(ResolvedChainMemo::Stamp& stamp) const;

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
    /** Creates the four caches from factory; a factory that gives no cache raises InternalError. */
    explicit ResourceHierarchyCache(ICacheFactory& factory);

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

    /** UID of the resource, from the cache only: false on a miss, without asking the host. */
    bool LookupCachedDicomUid(std::string& dicomUid, Vantiro::ResourceType level, const std::string& vantiroId);

    /** UID of the resource (possibly empty). */
    bool LookupDicomUid(std::string& dicomUid, Vantiro::ResourceType level, const std::string& vantiroId);

    /** Host identifier of the resource with this UID. */
    bool LookupVantiroId(std::string& vantiroId, Vantiro::ResourceType level, const std::string& dicomUid);

    /** labels is replaced; an unknown resource gives no label and no error. */
    void GetLabels(std::set<std::string>& labels, const VantiroResource& resource);

    void GetLabels(std::set<std::string>& labels, Vantiro::ResourceType level, const std::string& vantiroId);

    /** The key of a chain named by DICOM UIDs (kind 's' study, 'e' series, 'i' instance), in a buffer of the
     *  calling thread: each UID after its length, so that no two lists of UIDs give one key. */
    static const std::string& GetDicomChainKey(char kind, const std::string& studyInstanceUid,
                                               const std::string& seriesInstanceUid = std::string(),
                                               const std::string& sopInstanceUid = std::string());

    /** Appends the chain (patient first) of (level, vantiroId) that this thread resolved before, when no cache
     *  has changed since and its labels are unexpired, and returns true; else returns false and starts
     *  reading, for MemoizeChain once the chain is resolved. */
    bool AppendMemoizedChain(AccessedResource::List& target, Vantiro::ResourceType level,
                             const std::string& vantiroId, ChainReading& reading);

    /** The same for the chain kept under key (GetDicomChainKey), which stands for these lookups. */
    bool AppendMemoizedChain(AccessedResource::List& target, const std::string& key, const ChainLookups& lookups,
                             ChainReading& reading);

    /** Keeps the last count resources of target as this thread's chain of (level, vantiroId), unless a cache
     *  changed since reading began (a resource was read from the host, stored, removed or evicted) or a
     *  lookup of this thread missed a cache (an answer that the caches did not give, such as a host that no
     *  longer knows a resource, is asked for again by the next request). */
    void MemoizeChain(const ChainReading& reading, Vantiro::ResourceType level, const std::string& vantiroId,
                      const AccessedResource::List& target, size_t count);

    void MemoizeChain(const ChainReading& reading, const std::string& key, const AccessedResource::List& target,
                      size_t count);

    /** Drops the parent link, the UID and the labels of one resource; nothing cascades. */
    void Invalidate(Vantiro::ResourceType level, const std::string& vantiroId);
  };
}
