/**
 * The writer of the decision log: one JSON line per record, appended to its
 * own file by a thread of its own, so that no decision ever waits for the
 * disk. Submit() hands the record over as it is (the writer thread formats
 * it) into a bounded ring; a record that does not fit is dropped and
 * counted, and the writer then appends a line that says how many were
 * dropped (and logs a WARNING to the host's log), so that no loss goes
 * unseen. Before each batch the writer checks whether the file was moved
 * away or deleted (log rotation) and then opens a new one at the same path:
 * lines written before the move are in the moved file, later ones in the new
 * file, none is lost.
 *
 * Thread-safe, and a deciding thread takes a lock only once every few
 * submissions (for records to reuse): the ring is a bounded multi-producer
 * queue (a slot is claimed by one compare-and-swap of the position, then
 * published by its sequence number, which the single writer reads); a
 * record changes hands with its slot, by pointer. The records that the
 * writer is done with go back to the submitters for reuse (a stack, the
 * last one first, so that few records circulate and stay in the caches;
 * guarded by a mutex that a thread takes once for several records, which it
 * keeps in a small cache of its own), so that records keep their memory and
 * a submission allocates nothing. The other mutex only puts the writer to
 * sleep and wakes it (at a quarter full, on Flush(), on Stop()); the file is
 * touched by the writer thread only. Stop() is meant for the finalisation,
 * once no decision runs. Memory: at most the capacity's records, queued or
 * kept for reuse, and a few per thread (those that grew large are freed).
 */
#pragma once

#include "DecisionRecord.h"
#include "StripedCounter.h"

#include "../Framework/Mutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace VantiroPlugins
{
  class DecisionLog
  {
  public:
    static const size_t DEFAULT_QUEUE_SIZE = 10000;

  private:
    struct Slot
    {
      std::atomic<uint64_t> sequence;   // position + 1 once published; position + capacity once free again
      DecisionRecord* record;           // owned while published
    };

    // Read by every submission, written at start-up and on Stop()
    std::string path_;
    const size_t capacity_;             // records queued at most
    const uint64_t mask_;               // the ring: a power of two of slots, at least capacity_, minus 1
    std::unique_ptr<Slot[]> slots_;
    std::atomic<bool> stopping_;
    std::atomic<bool> writerWaiting_;   // the writer sleeps and wants a wake-up at a quarter full
    std::atomic<int64_t> clockOffset_;  // nanoseconds from the steady clock to the system clock

    alignas(64) std::atomic<uint64_t> enqueuePosition_;   // claimed by submitters
    alignas(64) std::atomic<uint64_t> dequeuePosition_;   // the writer's, stored every few records
    StripedCounter dropped_;              // bumped by every submitter while the queue is full
    alignas(64) std::atomic<uint64_t> lines_;

    Vantiro::Mutex freeMutex_;
    std::vector<DecisionRecord*> free_ GUARDED_BY(freeMutex_);   // owned, the last one done with at the end

    Vantiro::Mutex mutex_;                                 // its condition wakes the writer and the flushers
    uint64_t handled_ GUARDED_BY(mutex_);                  // positions written or lost
    uint64_t flushTarget_ GUARDED_BY(mutex_);              // the writer works until handled_ reaches it
    bool stopRequested_ GUARDED_BY(mutex_);

    // Writer thread only, once started
    int fd_;
    uint64_t reportedDropped_;
    bool reopenFailed_;
    std::vector<char> text_;   // the lines to write: the first textSize_ bytes
    size_t textSize_;
    std::vector<DecisionRecord*> done_;   // owned: formatted, to go back to the submitters

    std::thread writer_;

    Slot& GetSlot(uint64_t position) const;
    void UpdateClockOffset();
    int OpenFile() const;  // -1 and errno on failure
    void ReopenIfMoved();
    bool WriteAll(const char* data, size_t size);
    char* ReserveText(size_t size);  // room for size more bytes after textSize_
    uint64_t WriteBatch();  // returns the positions handled
    void RunWriter();
    bool Enqueue(DecisionRecord*& record, uint64_t* number) noexcept;
    void Recycle() noexcept;             // done_ into free_
    DecisionRecord* TakeFreeRecord() noexcept;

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

    /** Never blocks. False when the record was dropped (queue full, or stopped). A record
     *  without a number (0) is given the next one, in the order of the queue, and number
     *  (when not null) receives it. On success, record holds another record to be cleared
     *  and reused (or null: the caller makes one). Records pass freely between logs. */
    bool Submit(std::unique_ptr<DecisionRecord>& record, uint64_t* number = nullptr) noexcept;

    /** The same for a record that the caller keeps: its content is moved into the log. */
    bool Submit(DecisionRecord& record) noexcept;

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
    uint64_t GetDroppedCount() const { return dropped_.Read(); }
    uint64_t GetWrittenCount() const { return lines_.load(std::memory_order_relaxed); }
  };
}
