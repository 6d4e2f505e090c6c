#include "DecisionLog.h"

#include "../Framework/MutexLock.h"

#include "../Framework/Logging.h"
#include "../Framework/VantiroException.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VantiroPlugins
{
  namespace
  {
    // The writer wakes up this often by itself, takes what is queued and looks for a moved
    // file; as long as there were records to write, at the shorter period, so that the records
    // in flight (and thus in the processors' caches) stay few. A deciding thread wakes it
    // earlier only when the queue is a quarter full, so that a decision almost never pays for
    // a wake-up.
    const std::chrono::milliseconds WRITER_PERIOD(50);
    const std::chrono::microseconds BUSY_WRITER_PERIOD(200);

    // Consecutive positions go to slots this far apart, so that the threads that submit one
    // after the other write different cache lines (odd: every slot of the ring is reached)
    const uint64_t STRIDE = 5;

    // The writer writes its text when it holds this much, and tells the submitters how far it
    // got every so many records
    const size_t WRITE_CHUNK = 1 << 20;
    const uint64_t RELEASE_EVERY = 64;

    // Nanoseconds by which the clocks' offset may move before the deciding threads see it
    const int64_t CLOCK_TOLERANCE = 100000;

    // Records taken at once by a thread that has none left
    const size_t RECORDS_PER_TAKE = 16;

    // A record that grew beyond this is freed after its line rather than kept for reuse
    const size_t LARGE_RECORD = 64 * 1024;

    /** The records that a thread took for its next submissions, the one to use next at the end. */
    struct ThreadRecords
    {
      std::vector<DecisionRecord*> records;

      ~ThreadRecords()
      {
        for (DecisionRecord* record : records)
        {
          delete record;
        }
      }
    };

    thread_local ThreadRecords threadRecords_;


    uint64_t GetRingSize(size_t capacity)
    {
      uint64_t size = 1;
      while (size < capacity)
      {
        size <<= 1;
      }
      return size;
    }

    void LogWarningNoThrow(const std::string& message) noexcept
    {
      try
      {
        LOG(WARNING) << message;
      }
      catch (...)
      {
      }
    }
  }


  DecisionLog::DecisionLog(const std::string& path, size_t capacity, bool startWriter) :
    path_(path),
    capacity_(capacity == 0 ? 1 : capacity),
    mask_(GetRingSize(capacity_) - 1),
    slots_(new Slot[mask_ + 1]),
    stopping_(false),
    writerWaiting_(false),
    clockOffset_(0),
    enqueuePosition_(0),
    dequeuePosition_(0),
    lines_(0),
    handled_(0),
    flushTarget_(0),
    stopRequested_(false),
    fd_(-1),
    reportedDropped_(0),
    reopenFailed_(false),
    textSize_(0)
  {
    for (uint64_t position = 0; position <= mask_; position++)
    {
      Slot& slot = GetSlot(position);
      slot.sequence.store(position, std::memory_order_relaxed);
      slot.record = nullptr;
    }

    {
      Vantiro::MutexLock lock(freeMutex_);
      free_.reserve(capacity_);   // its capacity bounds it: as many as can be queued
    }

    UpdateClockOffset();

    fd_ = OpenFile();
    if (fd_ < 0)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InexistentFile,
                                      "Authorization plugin: cannot open the decision log \"" + path +
                                      "\" for writing: " + std::strerror(errno), true);
    }

    if (startWriter)
    {
      StartWriter();
    }
  }


  DecisionLog::~DecisionLog()
  {
    Stop();

    for (uint64_t i = 0; i <= mask_; i++)
    {
      delete slots_[i].record;
    }

    Vantiro::MutexLock lock(freeMutex_);
    for (DecisionRecord* record : free_)
    {
      delete record;
    }

    if (fd_ >= 0)
    {
      close(fd_);
    }
  }


  DecisionLog::Slot& DecisionLog::GetSlot(uint64_t position) const
  {
    return slots_[(position * STRIDE) & mask_];
  }


  void DecisionLog::StartWriter()
  {
    if (!writer_.joinable())
    {
      writer_ = std::thread(&DecisionLog::RunWriter, this);
    }
  }


  void DecisionLog::UpdateClockOffset()
  {
    const int64_t offset = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch() -
      std::chrono::steady_clock::now().time_since_epoch()).count();

    // Stored only when it moved (the clock was set, or drifted), so that the deciding threads
    // that read it keep their copy of its cache line
    const int64_t difference = offset - clockOffset_.load(std::memory_order_relaxed);
    if (difference > CLOCK_TOLERANCE ||
        difference < -CLOCK_TOLERANCE)
    {
      clockOffset_.store(offset, std::memory_order_relaxed);
    }
  }


  int DecisionLog::OpenFile() const
  {
    if (path_.empty())
    {
      errno = ENOENT;
      return -1;
    }

    return open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }


  void DecisionLog::ReopenIfMoved()
  {
    struct stat opened;
    struct stat atPath;
    if (fd_ >= 0 &&
        fstat(fd_, &opened) == 0 &&
        stat(path_.c_str(), &atPath) == 0 &&
        opened.st_dev == atPath.st_dev &&
        opened.st_ino == atPath.st_ino)
    {
      return;  // still the file at the path
    }

    const int fd = OpenFile();
    if (fd < 0)
    {
      // Lines keep going to the moved file, if there is one, until the path can be opened
      if (!reopenFailed_)
      {
        LogWarningNoThrow("Authorization plugin: cannot reopen the decision log \"" + path_ + "\": " +
                          std::strerror(errno));
        reopenFailed_ = true;
      }
      return;
    }

    if (fd_ >= 0)
    {
      close(fd_);
    }

    fd_ = fd;
    reopenFailed_ = false;
  }


  bool DecisionLog::WriteAll(const char* data, size_t size)
  {
    size_t done = 0;
    while (done < size)
    {
      const ssize_t count = write(fd_, data + done, size - done);
      if (count < 0 && errno == EINTR)
      {
        continue;
      }
      else if (count <= 0)
      {
        return false;
      }

      done += static_cast<size_t>(count);
    }

    return true;
  }


  char* DecisionLog::ReserveText(size_t size)
  {
    if (text_.size() - textSize_ < size)
    {
      text_.resize(std::max(textSize_ + size, 2 * text_.size()));
    }

    return text_.data() + textSize_;
  }


  uint64_t DecisionLog::WriteBatch()
  {
    UpdateClockOffset();
    ReopenIfMoved();

    uint64_t records = 0;   // lines in text_
    int failure = 0;        // errno of a failed write

    auto writeText = [this, &records, &failure]() {
      if (textSize_ != 0)
      {
        if (fd_ >= 0 &&
            WriteAll(text_.data(), textSize_))
        {
          lines_.fetch_add(records, std::memory_order_relaxed);
        }
        else
        {
          // A full or failing disk: these lines are lost, and counted so
          failure = (errno == 0 ? EIO : errno);
          dropped_.Add(records);
        }
      }
      textSize_ = 0;
      records = 0;
    };

    // The records claimed before the batch began (later ones go to the next batch, after the
    // next look at the path), in the order of their positions, up to one not published yet
    uint64_t position = dequeuePosition_.load(std::memory_order_relaxed);
    const uint64_t first = position;
    const uint64_t end = enqueuePosition_.load(std::memory_order_acquire);
    while (position != end)
    {
      Slot& slot = GetSlot(position);
      if (slot.sequence.load(std::memory_order_acquire) != position + 1)
      {
        break;
      }

      DecisionRecord* record = slot.record;
      slot.record = nullptr;
      try
      {
        if (record != nullptr)
        {
          char* lineEnd = record->WriteJsonLine(ReserveText(record->GetJsonLineBound()));
          textSize_ = lineEnd - text_.data();
          records++;
        }
      }
      catch (...)
      {
        dropped_.Add(1);  // no memory for its line
      }

      if (record != nullptr)
      {
        try
        {
          if (record->GetCapacity() <= LARGE_RECORD)
          {
            done_.push_back(record);
            record = nullptr;
          }
        }
        catch (...)
        {
        }

        delete record;
      }

      slot.sequence.store(position + mask_ + 1, std::memory_order_release);
      position++;

      if ((position - first) % RELEASE_EVERY == 0)
      {
        dequeuePosition_.store(position, std::memory_order_release);
      }

      if (textSize_ >= WRITE_CHUNK)
      {
        writeText();
        Recycle();
      }
    }

    Recycle();

    dequeuePosition_.store(position, std::memory_order_release);

    try
    {
      const uint64_t dropped = dropped_.Read();
      if (dropped > reportedDropped_)
      {
        const uint64_t count = dropped - reportedDropped_;
        reportedDropped_ = dropped;

        const std::string notice = "{\"time\":\"" + DecisionRecord::FormatTime(std::chrono::system_clock::now()) +
          "\",\"dropped-lines\":" + std::to_string(count) +
          ",\"dropped-lines-total\":" + std::to_string(dropped) + "}\n";
        std::memcpy(ReserveText(notice.size()), notice.data(), notice.size());
        textSize_ += notice.size();

        LogWarningNoThrow("Authorization plugin: the decision log dropped " + std::to_string(count) +
                          " lines (" + std::to_string(dropped) + " in all): its queue was full");
      }
    }
    catch (...)
    {
    }

    writeText();

    if (failure != 0)
    {
      LogWarningNoThrow("Authorization plugin: cannot write to the decision log \"" + path_ + "\": " +
                        std::strerror(failure));
    }

    return position - first;
  }


  void DecisionLog::RunWriter()
  {
    const uint64_t wakeAt = capacity_ / 4 + 1;
    uint64_t count = 0;

    for (;;)
    {
      bool stopping;

      {
        Vantiro::MutexLock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + (count != 0 ? BUSY_WRITER_PERIOD : WRITER_PERIOD);
        for (;;)
        {
          if (stopRequested_ ||
              handled_ < flushTarget_)
          {
            break;
          }

          // Set before looking at the queue: a submitter that fills it past the mark then sees it
          writerWaiting_.store(true);
          if (enqueuePosition_.load() - handled_ >= wakeAt)
          {
            break;
          }

          const auto now = std::chrono::steady_clock::now();
          if (now >= until ||
              !mutex_.WaitFor(until - now))
          {
            break;
          }
        }
        writerWaiting_.store(false);
        stopping = stopRequested_;
      }

      count = WriteBatch();

      bool done = false;
      bool behind = false;
      {
        Vantiro::MutexLock lock(mutex_);
        handled_ += count;
        done = stopping && handled_ == enqueuePosition_.load();
        behind = stopping || handled_ < flushTarget_;
      }
      mutex_.NotifyAll();

      if (done)
      {
        return;
      }

      if (count == 0 &&
          behind)
      {
        std::this_thread::yield();  // a submitter between its claim and its publication
      }
    }
  }


  void DecisionLog::Recycle() noexcept
  {
    {
      Vantiro::MutexLock lock(freeMutex_);
      while (!done_.empty() &&
             free_.size() < free_.capacity())
      {
        free_.push_back(done_.back());
        done_.pop_back();
      }
    }

    for (DecisionRecord* record : done_)
    {
      delete record;  // enough are kept
    }
    done_.clear();
  }


  DecisionRecord* DecisionLog::TakeFreeRecord() noexcept
  {
    std::vector<DecisionRecord*>& records = threadRecords_.records;

    if (records.empty())
    {
      try
      {
        records.reserve(RECORDS_PER_TAKE);
      }
      catch (...)
      {
        return nullptr;
      }

      Vantiro::MutexLock lock(freeMutex_);
      const size_t count = std::min(RECORDS_PER_TAKE, free_.size());
      records.insert(records.end(), free_.end() - count, free_.end());
      free_.resize(free_.size() - count);
    }

    if (records.empty())
    {
      return nullptr;
    }

    DecisionRecord* record = records.back();
    records.pop_back();
    return record;
  }


  bool DecisionLog::Enqueue(DecisionRecord*& record, uint64_t* number) noexcept
  {
    if (stopping_.load(std::memory_order_acquire))
    {
      dropped_.Add(1);
      return false;
    }

    uint64_t position = enqueuePosition_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;)
    {
      // Signed: a position read before the writer moved on may lie behind it
      if (static_cast<int64_t>(position - dequeuePosition_.load(std::memory_order_acquire)) >=
          static_cast<int64_t>(capacity_))
      {
        dropped_.Add(1);  // full
        return false;
      }

      slot = &GetSlot(position);
      const int64_t difference = static_cast<int64_t>(slot->sequence.load(std::memory_order_acquire) - position);
      if (difference == 0)
      {
        if (enqueuePosition_.compare_exchange_weak(position, position + 1))
        {
          break;
        }
      }
      else if (difference < 0)
      {
        dropped_.Add(1);  // the writer has not freed it yet
        return false;
      }
      else
      {
        position = enqueuePosition_.load(std::memory_order_relaxed);
      }
    }

    if (record->number == 0)
    {
      record->number = position + 1;
    }
    if (number != nullptr)
    {
      *number = record->number;
    }

    slot->record = record;
    slot->sequence.store(position + 1, std::memory_order_release);

    // The record handed back was last used by the writer: brought into this thread's cache now,
    // while the host does something else, rather than when the next decision clears it
    record = TakeFreeRecord();
    if (record != nullptr)
    {
      const char* bytes = reinterpret_cast<const char*>(record);
      for (size_t offset = 0; offset < sizeof(DecisionRecord); offset += 64)
      {
        __builtin_prefetch(bytes + offset, 1);
      }
    }

    // Otherwise the writer takes the queue at its next period
    if (writerWaiting_.load() &&
        static_cast<int64_t>(position + 1 - dequeuePosition_.load(std::memory_order_relaxed)) >=
        static_cast<int64_t>(capacity_ / 4 + 1) &&
        writerWaiting_.exchange(false))
    {
      {
        Vantiro::MutexLock lock(mutex_);
      }
      mutex_.NotifyAll();
    }

    return true;
  }


  bool DecisionLog::Submit(std::unique_ptr<DecisionRecord>& record, uint64_t* number) noexcept
  {
    if (!record)
    {
      dropped_.Add(1);
      return false;
    }

    DecisionRecord* pointer = record.release();
    const bool queued = Enqueue(pointer, number);
    record.reset(pointer);
    return queued;
  }


  bool DecisionLog::Submit(DecisionRecord& record) noexcept
  {
    std::unique_ptr<DecisionRecord> moved;
    try
    {
      moved.reset(new DecisionRecord(std::move(record)));
    }
    catch (...)
    {
    }

    return Submit(moved);
  }


  void DecisionLog::Flush()
  {
    Vantiro::MutexLock lock(mutex_);
    const uint64_t target = enqueuePosition_.load();
    if (flushTarget_ < target)
    {
      flushTarget_ = target;
    }
    mutex_.NotifyAll();
    while (!(handled_ >= target || !writer_.joinable()))
    {
      mutex_.Wait();
    }
  }


  void DecisionLog::Stop() noexcept
  {
    {
      Vantiro::MutexLock lock(mutex_);
      if (stopRequested_)
      {
        return;  // the writer has ended, or is ending in another call
      }
      stopRequested_ = true;
      stopping_.store(true, std::memory_order_release);
    }
    mutex_.NotifyAll();

    try
    {
      if (writer_.joinable())
      {
        writer_.join();
      }
      else
      {
        RunWriter();  // never started: what is queued is written here, once
      }
    }
    catch (...)
    {
    }
  }
}
