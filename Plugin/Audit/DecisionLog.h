/**
 * The writer of the decision log: one JSON line per record, appended to its
 * own file by a thread of its own, so that no decision ever waits for the
 * disk. Submit() puts the finished record in one bounded queue and numbers
 * it; the writer thread takes all that waits at once, makes the lines and
 * writes them, in the order in which they were queued (so the request
 * numbers follow the order of the lines). Every line carries the start
 * identifier of this log (random, one per start), so that a line is told
 * apart from those of another start whose numbers began at 1 too.
 *
 * At most QueueSize records are accepted and not yet written, those that
 * the writer is writing included: a crash of the process loses at most that
 * many lines. When that many wait, Submit() sheds the record. Lines lost are
 * counted by cause (queue full, write failed, no memory), and the writer then
 * appends a line that says how many were dropped and why, so that no loss goes
 * unseen. A line is in the file whole or not at all: after a short write (a
 * full disk) the file is cut back to its last whole line, and an incomplete
 * last line found when the file is opened (a crash while writing) is cut too;
 * where the file cannot be cut, the next line starts on a line of its own.
 * One WARNING to the host's log when writing starts to fail, with the
 * system's reason, and one when it works again (a batch written whole, and
 * room on the disk: short lines that fit in what is left of a full disk do
 * not count), with the number of lines lost; a full queue gives a WARNING
 * with its count.
 *
 * Before each batch the writer checks whether the file was moved away or
 * deleted (log rotation) and then opens a new one at the same path: lines
 * written before the move are in the moved file, later ones in the new
 * file, none is lost.
 *
 * Thread-safe: one mutex guards the queue; its condition wakes the writer
 * (the queue a quarter full, Flush(), Stop(), or else every 50 ms)
 * and the threads that wait in Flush(). The file is touched by the writer
 * thread only (and by the constructor, before it starts). The counters are
 * atomics. Stop() is meant for the finalisation, once no decision runs.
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

    /** Why lines were lost; its text is a label of the metrics and the "cause" of the log. */
    enum DropCause
    {
      DropCause_QueueFull,     // QueueSize records waited (or the log had stopped)
      DropCause_WriteFailed,   // the file could not be written (a full disk...)
      DropCause_NoMemory,      // no memory for the record or its line
      DropCause_Count
    };

    /** "queue_full", "write_failed", "no_memory". */
    static const char* DropCauseToString(DropCause cause);

  private:
    const std::string path_;
    const std::string startId_;
    const size_t capacity_;     // records accepted and not yet written, at most
    const size_t wakeSize_;     // records waiting that wake the writer before its period

    std::atomic<uint64_t> dropped_[DropCause_Count];
    std::atomic<uint64_t> lines_;

    Vantiro::Mutex mutex_;
    std::vector<DecisionRecord> queue_ GUARDED_BY(mutex_);   // in the order of their numbers
    uint64_t nextNumber_ GUARDED_BY(mutex_);
    uint64_t flushRequests_ GUARDED_BY(mutex_);
    uint64_t flushesDone_ GUARDED_BY(mutex_);   // the records queued before that many requests are written
    bool stopRequested_ GUARDED_BY(mutex_);
    bool writing_ GUARDED_BY(mutex_);           // the writer thread runs
    size_t inBatch_ GUARDED_BY(mutex_);         // records that the writer took and is writing

    // Writer thread only, once started
    int fd_;
    bool reopenFailed_;
    bool newLineFirst_;                   // the file ends in a fragment that could not be cut
    bool writeFailing_;
    uint64_t lostWhenFailing_;            // lines lost to failed writes when writing began to fail
    uint64_t reported_[DropCause_Count];  // lost lines that a line of the file tells
    uint64_t warned_[DropCause_Count];    // lost lines that a WARNING told
    std::vector<DecisionRecord> batch_;   // taken from the queue
    std::string text_;                    // the lines to write

    std::thread writer_;

    void Count(DropCause cause, uint64_t lines) noexcept;
    int OpenFile() const;  // -1 and errno on failure
    void CutIncompleteLastLine() noexcept;
    void CutIncompleteLastLineOrThrow();
    void ReopenIfMoved();
    bool WriteAll(const char* data, size_t size, size_t& done);
    uint64_t WriteLines(const std::string& text, int& failure);   // the lines of text now in the file
    void NoteWrite(int failure, uint64_t lostBefore) noexcept;   // after the lines of a batch
    bool HasRoom() const;
    void WriteNotices();
    void WriteBatch();
    void RunWriter();

  public:
    /** Opens (creates) the file for appending, and cuts an incomplete last line; raises
     *  InexistentFile, its text logged at ERROR, when it cannot open it. capacity is QueueSize.
     *  The writer thread starts at once unless startWriter is false (tests). */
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
     *  counted dropped, when QueueSize records are accepted and not yet written, or the log
     *  stopped. */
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

    /** The "start-id" of the lines: 32 hexadecimal digits, random, one per log. */
    const std::string& GetStartId() const { return startId_; }

    /** Lines lost, all causes together. */
    uint64_t GetDroppedCount() const;

    uint64_t GetDroppedCount(DropCause cause) const { return dropped_[cause].load(std::memory_order_relaxed); }
    uint64_t GetWrittenCount() const { return lines_.load(std::memory_order_relaxed); }
  };
}
