/**
 * The writer of the decision log: one JSON line per record, appended to its
 * own file by a thread of its own, so that no decision ever waits for the
 * disk. A decision writes its record flat, in place, into a bounded queue of
 * the calling thread's own (a Draft: Begin(), its items, Commit()); the
 * writer thread reads it back and formats it. When the queue is full, Begin()
 * sheds the line before anything is written; such lines, and those that do
 * not fit, are counted, and the writer then appends a line that says how
 * many were dropped (and logs a WARNING to the host's log), so that no loss
 * goes unseen. The writer gives the request numbers, in the order in which it
 * writes the lines. Before each batch it checks whether the file was moved
 * away or deleted (log rotation) and then opens a new one at the same path:
 * lines written before the move are in the moved file, later ones in the
 * new file, none is lost.
 *
 * Thread-safe, and a deciding thread takes no lock and writes no memory that
 * another deciding thread writes: each thread has its own single-producer
 * ring of bytes (made on its first record, under a mutex), in which it
 * writes its records and then publishes how far it wrote; the writer reads
 * them up to there and publishes how far it read. A record that outgrows
 * the room left in the ring, or that another record opened on the same
 * thread (a route that asks the filter) pushes out of it, goes on in memory
 * of its own, which the writer frees. The mutex of the condition only puts
 * the writer to sleep and wakes it (a thread's queue a quarter full,
 * Flush(), Stop()); the file is touched by the writer thread only. Stop() is
 * meant for the finalisation, once no decision runs. Memory: per thread that
 * decides, a ring of at most RING_BYTES.
 */
#pragma once

#include "DecisionRecord.h"

#include "../Framework/Mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace VantiroPlugins
{
  class DecisionLog
  {
  public:
    static const size_t DEFAULT_QUEUE_SIZE = 10000;

    /** The most bytes of one thread's ring. */
    static const size_t RING_BYTES = 256 * 1024;

    struct Ring;   // one thread's queue

    /** Where a thread keeps the last ring it used, to find it again without a lookup (the ring
     *  lives as long as its log; the ids of logs are never reused). */
    struct ThreadCache
    {
      uint64_t logId = 0;
      Ring* ring = nullptr;
    };

    /** One record being written by the calling thread, between Begin() and Commit(); an
     *  item that cannot be written (no memory) makes it dropped when committed. */
    class Draft
    {
      friend class DecisionLog;

    private:
      Ring* ring_ = nullptr;     // null when closed
      char* data_ = nullptr;     // the flat record: its header, then its items
      size_t size_ = 0;
      size_t capacity_ = 0;
      uint64_t start_ = 0;       // in the ring: where its entry goes
      bool inRing_ = false;      // data_ is in the ring, otherwise allocated
      bool failed_ = false;

      // Always size_ <= capacity_, equal when closed or failed (so that Reserve() finds no room)
      char* Claim(size_t size) noexcept;   // room for size more bytes, or null
      void Spill(size_t more) noexcept;    // out of the ring, with room for more bytes
      void Close() noexcept;

    public:
      Draft() = default;
      ~Draft()
      {
        if (ring_ != nullptr)
        {
          Close();
        }
      }

      Draft(const Draft&) = delete;
      Draft& operator=(const Draft&) = delete;

      bool IsOpen() const { return ring_ != nullptr; }

      /** Room for size more bytes at the end of the record, where the caller writes whole items
       *  (DecisionRecord::PutFlatText...), then says how far with Wrote(). Null when the draft is
       *  closed, or when there is no memory: the draft then fails (it is dropped, and counted,
       *  when committed). */
      char* Reserve(size_t size) noexcept
      {
        return size <= capacity_ - size_ ? data_ + size_ : Claim(size);
      }

      /** The items were written up to end, within the room that Reserve() gave. */
      void Wrote(const char* end) noexcept
      {
        size_ = static_cast<size_t>(end - data_);
      }

      /** An item of no text (FlatTag_ClearResources). */
      void Add(DecisionRecord::FlatTag tag) noexcept;

      /** An item of one text, made of text then suffix. */
      void Add(DecisionRecord::FlatTag tag, std::string_view text, std::string_view suffix = std::string_view()) noexcept;

      /** An item of two texts (an argument, a rule). */
      void AddTwo(DecisionRecord::FlatTag tag, std::string_view first, std::string_view second) noexcept;

      /** An item of three texts (a resource). */
      void AddThree(DecisionRecord::FlatTag tag, std::string_view first, std::string_view second,
                    std::string_view third) noexcept;
    };

  private:
    const uint64_t id_;                 // tells the rings of the threads apart from those of other logs
    std::string path_;
    const size_t capacity_;             // records queued at most per thread
    const size_t ringBytes_;
    const size_t beginRoom_;            // the room that Begin() asks for
    const size_t wakeRecords_;          // a thread's queue a quarter full: that many records,
    const size_t wakeBytes_;            // or that many bytes
    std::atomic<bool> stopping_;
    std::atomic<bool> writerWaiting_;   // the writer sleeps and wants a wake-up at a quarter full
    std::atomic<int64_t> clockOffset_;  // nanoseconds from the steady clock to the system clock

    alignas(64) std::atomic<uint64_t> writerDropped_;   // lines the writer could not write
    std::atomic<uint64_t> retiredDropped_;   // dropped by threads whose rings are gone; changed under ringsMutex_
    std::atomic<uint64_t> lines_;

    mutable Vantiro::Mutex ringsMutex_;
    std::vector<std::shared_ptr<Ring>> rings_ GUARDED_BY(ringsMutex_);

    Vantiro::Mutex mutex_;                                 // its condition wakes the writer and the flushers
    uint64_t flushRequests_ GUARDED_BY(mutex_);
    uint64_t flushesDone_ GUARDED_BY(mutex_);              // batches begun after that many requests are done
    bool stopRequested_ GUARDED_BY(mutex_);

    // Writer thread only, once started
    int fd_;
    uint64_t reportedDropped_;
    bool reopenFailed_;
    uint64_t nextNumber_;
    std::vector<char> text_;   // the lines to write: the first textSize_ bytes
    size_t textSize_;
    std::vector<Ring*> batchRings_;
    std::unique_ptr<DecisionRecord> reading_;

    std::thread writer_;

    Ring* FindRing(ThreadCache& cache) noexcept;   // the calling thread's, made on first use; null without memory
    void UpdateClockOffset();
    int OpenFile() const;  // -1 and errno on failure
    void ReopenIfMoved();
    bool WriteAll(const char* data, size_t size);
    char* ReserveText(size_t size);  // room for size more bytes after textSize_
    uint64_t WriteBatch();  // returns the records handled
    bool AnyRingBehind();   // a thread's queue at least a quarter full
    void RunWriter();
    void WakeWriter() noexcept;

  public:
    /** Opens (creates) the file for appending; raises InexistentFile, its text logged at ERROR,
     *  when it cannot. The writer thread starts at once unless startWriter is false (tests). */
    DecisionLog(const std::string& path, size_t capacity, bool startWriter = true);

    /** Stop(). */
    ~DecisionLog();

    DecisionLog(const DecisionLog&) = delete;
    DecisionLog& operator=(const DecisionLog&) = delete;

    /** Starts the writer thread when the constructor did not. */
    void StartWriter();

    /** Never blocks: opens draft in the calling thread's queue. False when the queue is full
     *  (or the log stopped): the line is then counted dropped here, before anything is written,
     *  and draft stays closed. */
    bool Begin(Draft& draft) noexcept;

    /** The same, with the calling thread's own cache (see ThreadCache), kept by the caller. */
    bool Begin(Draft& draft, ThreadCache& cache) noexcept;

    /** Never blocks: queues the draft with this header and closes it. A header without a
     *  number (0) is given the next one when the line is written, or that of the line of the
     *  ticket in sameNumberAs; ticket (when not null) receives one for this record, valid on
     *  the calling thread. False, and counted, when it was dropped. */
    bool Commit(Draft& draft, const DecisionRecord::FlatHeader& header, uint64_t* ticket = nullptr) noexcept;

    /** A whole record at once (Begin, its items, Commit); the record stays with the caller. */
    bool Submit(const DecisionRecord& record, uint64_t* ticket = nullptr) noexcept;

    /** The same; a null record is counted dropped. */
    bool Submit(const std::unique_ptr<DecisionRecord>& record, uint64_t* ticket = nullptr) noexcept;

    /** The system clock's time at that reading of the steady clock, from the offset between the
     *  clocks that the writer thread measures again before each batch: one clock read serves a
     *  decision's time in the log and its duration in the metrics. */
    std::chrono::system_clock::time_point GetSystemTime(std::chrono::steady_clock::time_point steady) const
    {
      return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        steady.time_since_epoch() + std::chrono::nanoseconds(clockOffset_.load(std::memory_order_relaxed))));
    }

    /** Waits until every record submitted before the call is written (or counted lost). */
    void Flush();

    /** Writes what is queued, then ends the writer thread. Idempotent. */
    void Stop() noexcept;

    const std::string& GetPath() const { return path_; }
    uint64_t GetDroppedCount() const;
    uint64_t GetWrittenCount() const { return lines_.load(std::memory_order_relaxed); }
  };
}
