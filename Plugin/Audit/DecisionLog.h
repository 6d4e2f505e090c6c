/**
 * The writer of the decision log: one JSON line per record, appended to its
 * own file by a thread of its own, so that no decision ever waits for the
 * disk. Submit() puts the finished record in one bounded queue and numbers
 * it; the writer thread takes all that waits at once, makes the lines and
 * writes them, in the order in which they were queued (so the request
 * numbers follow the order of the lines). When QueueSize records wait,
 * Submit() sheds the record; such lines, and those that the writer cannot
 * write, are counted, and the writer then appends a line that says how many
 * were dropped (and logs a WARNING to the host's log), so that no loss goes
 * unseen. Before each batch it checks whether the file was moved away or
 * deleted (log rotation) and then opens a new one at the same path: lines
 * written before the move are in the moved file, later ones in the new
 * file, none is lost.
 *
 * Thread-safe: one mutex guards the queue; its condition wakes the writer
 * (the queue a quarter full, Flush(), Stop(), or else every 50 ms)
 * and the threads that wait in Flush(). The file is touched by the writer
 * thread only. Stop() is meant for the finalisation, once no decision runs.
 */
#pragma once

#include "DecisionRecord.h"

#include "../../Framework/Mutex.h"

#include <atomic>
#include <cstdint>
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
    const std::string path_;
    const size_t capacity_;     // records that wait at most
    const size_t wakeSize_;     // records waiting that wake the writer before its period

    std::atomic<uint64_t> dropped_;
    std::atomic<uint64_t> lines_;

    Vantiro::Mutex mutex_;
    std::vector<DecisionRecord> queue_ GUARDED_BY(mutex_);   // in the order of their numbers
    uint64_t nextNumber_ GUARDED_BY(mutex_);
    uint64_t flushRequests_ GUARDED_BY(mutex_);
    uint64_t flushesDone_ GUARDED_BY(mutex_);   // the records queued before that many requests are written
    bool stopRequested_ GUARDED_BY(mutex_);
    bool writing_ GUARDED_BY(mutex_);           // the writer thread runs

    // Writer thread only, once started
    int fd_;
    uint64_t reportedDropped_;
    bool reopenFailed_;
    std::vector<DecisionRecord> batch_;   // taken from the queue
    std::string text_;                    // the lines to write

    std::thread writer_;

    int OpenFile() const;  // -1 and errno on failure
    void ReopenIfMoved();
    bool WriteAll(const char* data, size_t size);
    void WriteBatch();
    void RunWriter();

  public:
    /** Opens (creates) the file for appending; raises InexistentFile, its text logged at ERROR,
     *  when it cannot. capacity is QueueSize. The writer thread starts at once unless startWriter
     *  is false (tests). */
    DecisionLog(const std::string& path, size_t capacity, bool startWriter = true);

    /** Stop(). */
    ~DecisionLog();

    DecisionLog(const DecisionLog&) = delete;
    DecisionLog& operator=(const DecisionLog&) = delete;

    /** Starts the writer thread when the constructor did not. */
    void StartWriter();

    /** Never waits for the disk: queues the record. A record numbered 0 is given the next
     *  number; another keeps its own (a route's line, the number of its filter's). number
     *  (when not null) receives the number of the line, 0 when it is dropped. False, and
     *  counted dropped, when the queue is full or the log stopped. */
    bool Submit(DecisionRecord&& record, uint64_t* number = nullptr) noexcept;

    /** The same with a copy of record (no memory for it: dropped). */
    bool Submit(const DecisionRecord& record, uint64_t* number = nullptr) noexcept;

    /** A line that could not be made (no memory for its record) is counted dropped. */
    void CountDropped() noexcept;

    /** Waits until every record submitted before the call is written (or counted lost). */
    void Flush();

    /** Writes what is queued, then ends the writer thread; later records are dropped.
     *  Idempotent. */
    void Stop() noexcept;

    const std::string& GetPath() const { return path_; }
    uint64_t GetDroppedCount() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t GetWrittenCount() const { return lines_.load(std::memory_order_relaxed); }
  };
}
