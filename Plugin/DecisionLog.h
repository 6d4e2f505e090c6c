/**
 * The writer of the decision log: one JSON line per record, appended to its
 * own file by a thread of its own, so that no decision ever waits for the
 * disk. Submit() writes the record as its JSON line on the calling thread and
 * moves the line into a bounded queue; a line that does not fit is dropped and counted, and the writer then appends a line
 * that says how many were dropped (and logs a WARNING to the host's log), so
 * that no loss goes unseen. Before each batch the writer checks whether the
 * file was moved away or deleted (log rotation) and then opens a new one at
 * the same path: lines written before the move are in the moved file, later
 * ones in the new file, none is lost.
 *
 * Thread-safe: one mutex guards the queue and is held only to push a record
 * or to take the whole queue; the file is touched by the writer thread only.
 */
#pragma once

#include "DecisionRecord.h"

#include "../Framework/Mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace VantiroPlugins
{
  class DecisionLog
  {
  public:
    static const size_t DEFAULT_QUEUE_SIZE = 10000;

  private:
    std::string path_;
    size_t capacity_;
    int fd_;  // writer thread only, once started

    Vantiro::Mutex mutex_;                                  // its condition wakes the writer and the flushers
    std::deque<std::string> queue_ GUARDED_BY(mutex_);      // lines with their line end
    std::atomic<size_t> queued_;                            // queue_.size(), read without the mutex
    bool stopping_ GUARDED_BY(mutex_);
    bool writerWaiting_ GUARDED_BY(mutex_);
    bool flushRequested_ GUARDED_BY(mutex_);
    uint64_t submitted_ GUARDED_BY(mutex_);
    uint64_t handled_ GUARDED_BY(mutex_);                   // written or lost

    std::atomic<uint64_t> dropped_;
    std::atomic<uint64_t> lines_;
    uint64_t reportedDropped_;   // writer thread only
    bool reopenFailed_;          // writer thread only

    std::thread writer_;

    int OpenFile() const;  // -1 and errno on failure
    void ReopenIfMoved();
    bool WriteAll(const std::string& text);
    void WriteBatch(std::deque<std::string>& batch);
    void RunWriter();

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

    /** Never blocks on the disk. False when the record was dropped (queue full, or stopped). */
    bool Submit(const DecisionRecord& record) noexcept;

    /** Waits until every record submitted before the call is written (or counted lost). */
    void Flush();

    /** Writes what is queued, then ends the writer thread. Idempotent. */
    void Stop() noexcept;

    const std::string& GetPath() const { return path_; }
    uint64_t GetDroppedCount() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t GetWrittenCount() const { return lines_.load(std::memory_order_relaxed); }
  };
}
