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
    // file. A deciding thread wakes it earlier only when its queue is a quarter full, so that a
    // decision almost never pays for a wake-up, and the writer makes few batches (each costs it
    // a look at the path and a write).
    const std::chrono::milliseconds WRITER_PERIOD(50);

    // The writer writes its text when it holds this much
    const size_t WRITE_CHUNK = 1 << 20;

    // Nanoseconds by which the clocks' offset may move before the deciding threads see it
    const int64_t CLOCK_TOLERANCE = 100000;

    // The smallest ring, and its bytes per record that may be queued
    const size_t SMALLEST_RING = 4096;
    const size_t RING_BYTES_PER_RECORD = 256;

    // The room that Admit() asks for (at most a quarter of the ring): more than most records take
    const size_t ADMIT_BYTES = 1024;

    // Lines of the ring that a thread claims for its next record once it published one
    const size_t PREFETCH_LINES = 8;

    // An entry of a ring: this header, then its payload, padded to a multiple of 8 bytes
    struct EntryHeader
    {
      uint32_t size;   // of the flat record
      uint32_t kind;
    };

    enum EntryKind
    {
      EntryKind_Inline,     // the flat record follows
      EntryKind_OutOfLine,  // a pointer to it follows (allocated with new[], freed by the writer)
      EntryKind_Wrap        // the rest of the ring is unused: the next entry is at its start
    };

    // Tickets whose numbers the writer remembers per ring (a route's line comes right after
    // its filter's, on the same thread)
    const size_t REMEMBERED_NUMBERS = 8;

    std::atomic<uint64_t> nextLogId_(1);

    uint64_t Padded(uint64_t size)
    {
      return (size + 7) & ~static_cast<uint64_t>(7);
    }

    size_t GetRingBytes(size_t capacity)
    {
      size_t size = SMALLEST_RING;
      while (size < DecisionLog::RING_BYTES &&
             size / RING_BYTES_PER_RECORD < capacity)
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


  struct DecisionLog::Ring
  {
    // Written by the thread that owns the ring
    alignas(64) std::atomic<uint64_t> written;   // bytes published since the start
    std::atomic<uint64_t> dropped;
    uint64_t readSeen;                           // the last value of read that it loaded
    uint64_t recordsSeen;                        // the same for recordsRead
    uint64_t records;                            // published; the ticket of the last one

    // Written by the writer
    alignas(64) std::atomic<uint64_t> read;      // bytes done with
    std::atomic<uint64_t> recordsRead;
    struct
    {
      uint64_t ticket;
      uint64_t number;
    } numbers[REMEMBERED_NUMBERS];

    // Written once
    alignas(64) std::atomic<bool> abandoned;     // its thread has ended
    std::atomic<bool> closed;                    // its log is gone
    const uint64_t size;
    std::unique_ptr<char[]> bytes;

    explicit Ring(size_t bytesCount) :
      written(0),
      dropped(0),
      readSeen(0),
      recordsSeen(0),
      records(0),
      read(0),
      recordsRead(0),
      numbers(),
      abandoned(false),
      closed(false),
      size(bytesCount),
      bytes(new char[bytesCount])
    {
    }

    char* At(uint64_t position) const
    {
      return bytes.get() + (position & (size - 1));
    }
  };


  namespace
  {
    /** The rings of the calling thread, one per log that it submitted to. */
    struct ThreadRings
    {
      std::vector<std::pair<uint64_t, std::shared_ptr<DecisionLog::Ring>>> rings;

      ~ThreadRings()
      {
        for (auto& entry : rings)
        {
          entry.second->abandoned.store(true, std::memory_order_release);
        }
      }
    };

    thread_local ThreadRings threadRings_;

    // The last ring used, without the initialisation check of threadRings_
    thread_local uint64_t lastLogId_ = 0;
    thread_local DecisionLog::Ring* lastRing_ = nullptr;
  }


  DecisionLog::DecisionLog(const std::string& path, size_t capacity, bool startWriter) :
    id_(nextLogId_.fetch_add(1)),
    path_(path),
    capacity_(capacity == 0 ? 1 : capacity),
    ringBytes_(GetRingBytes(capacity_)),
    stopping_(false),
    writerWaiting_(false),
    clockOffset_(0),
    writerDropped_(0),
    retiredDropped_(0),
    lines_(0),
    flushRequests_(0),
    flushesDone_(0),
    stopRequested_(false),
    fd_(-1),
    reportedDropped_(0),
    reopenFailed_(false),
    nextNumber_(1),
    textSize_(0),
    reading_(new DecisionRecord)
  {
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

    {
      Vantiro::MutexLock lock(ringsMutex_);
      for (const std::shared_ptr<Ring>& ring : rings_)
      {
        ring->closed.store(true, std::memory_order_release);
      }
      rings_.clear();
    }

    if (fd_ >= 0)
    {
      close(fd_);
    }
  }


  void DecisionLog::StartWriter()
  {
    if (!writer_.joinable())
    {
      writer_ = std::thread(&DecisionLog::RunWriter, this);
    }
  }


  DecisionLog::Ring* DecisionLog::GetRing() noexcept
  {
    if (lastLogId_ == id_)
    {
      return lastRing_;
    }

    try
    {
      std::vector<std::pair<uint64_t, std::shared_ptr<Ring>>>& rings = threadRings_.rings;
      for (auto& entry : rings)
      {
        if (entry.first == id_)
        {
          lastLogId_ = id_;
          lastRing_ = entry.second.get();
          return lastRing_;
        }
      }

      // Those of logs that are gone first
      rings.erase(std::remove_if(rings.begin(), rings.end(), [](const std::pair<uint64_t, std::shared_ptr<Ring>>& entry) {
        return entry.second->closed.load(std::memory_order_acquire);
      }), rings.end());

      std::shared_ptr<Ring> ring = std::make_shared<Ring>(ringBytes_);
      rings.reserve(rings.size() + 1);
      {
        Vantiro::MutexLock lock(ringsMutex_);
        rings_.push_back(ring);
      }
      rings.emplace_back(id_, ring);

      lastLogId_ = id_;
      lastRing_ = ring.get();
      return lastRing_;
    }
    catch (...)
    {
      return nullptr;  // no memory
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


  bool DecisionLog::AnyRingBehind()
  {
    Vantiro::MutexLock lock(ringsMutex_);
    for (const std::shared_ptr<Ring>& ring : rings_)
    {
      const uint64_t queued = ring->written.load(std::memory_order_acquire) - ring->read.load(std::memory_order_relaxed);
      if (queued >= ringBytes_ / 4)
      {
        return true;
      }
    }
    return false;
  }


  uint64_t DecisionLog::WriteBatch()
  {
    UpdateClockOffset();
    ReopenIfMoved();

    uint64_t records = 0;   // lines in text_
    uint64_t handled = 0;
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
          writerDropped_.fetch_add(records, std::memory_order_relaxed);
        }
      }
      textSize_ = 0;
      records = 0;
    };

    batchRings_.clear();
    try
    {
      Vantiro::MutexLock lock(ringsMutex_);
      for (const std::shared_ptr<Ring>& ring : rings_)
      {
        batchRings_.push_back(ring.get());   // kept by rings_, from which only this thread removes
      }
    }
    catch (...)
    {
    }

    bool retire = false;
    for (Ring* ring : batchRings_)
    {
      // What the thread published before the batch began, in its order
      const bool abandoned = ring->abandoned.load(std::memory_order_acquire);
      const uint64_t end = ring->written.load(std::memory_order_acquire);
      uint64_t position = ring->read.load(std::memory_order_relaxed);
      uint64_t ticket = ring->recordsRead.load(std::memory_order_relaxed);

      while (position != end)
      {
        EntryHeader header;
        std::memcpy(&header, ring->At(position), sizeof(header));
        if (header.kind == EntryKind_Wrap)
        {
          position += ring->size - (position & (ring->size - 1));
          continue;
        }

        const char* payload = ring->At(position + sizeof(header));
        char* outOfLine = nullptr;
        if (header.kind == EntryKind_OutOfLine)
        {
          std::memcpy(&outOfLine, payload, sizeof(outOfLine));
          payload = outOfLine;
        }

        ticket++;
        try
        {
          DecisionRecord& record = *reading_;
          record.ReadFlat(payload);

          if (record.number == 0)
          {
            const auto& remembered = ring->numbers[record.sameNumberAs % REMEMBERED_NUMBERS];
            if (record.sameNumberAs != 0 &&
                remembered.ticket == record.sameNumberAs)
            {
              record.number = remembered.number;
            }
            else
            {
              record.number = nextNumber_++;
            }
          }
          ring->numbers[ticket % REMEMBERED_NUMBERS].ticket = ticket;
          ring->numbers[ticket % REMEMBERED_NUMBERS].number = record.number;

          char* lineEnd = record.WriteJsonLine(ReserveText(record.GetJsonLineBound()));
          textSize_ = lineEnd - text_.data();
          records++;
        }
        catch (...)
        {
          writerDropped_.fetch_add(1, std::memory_order_relaxed);  // no memory for its line
        }

        delete[] outOfLine;
        position += sizeof(header) + Padded(header.kind == EntryKind_OutOfLine ? sizeof(char*) : header.size);
        handled++;

        if (textSize_ >= WRITE_CHUNK)
        {
          ring->recordsRead.store(ticket, std::memory_order_release);
          ring->read.store(position, std::memory_order_release);
          writeText();
        }
      }

      ring->recordsRead.store(ticket, std::memory_order_release);
      ring->read.store(position, std::memory_order_release);

      if (abandoned)
      {
        retire = true;   // nothing more comes: done with once read
      }
    }

    if (retire)
    {
      try
      {
        Vantiro::MutexLock lock(ringsMutex_);
        for (size_t i = 0; i < rings_.size(); )
        {
          Ring& ring = *rings_[i];
          if (ring.abandoned.load(std::memory_order_acquire) &&
              ring.read.load(std::memory_order_relaxed) == ring.written.load(std::memory_order_acquire))
          {
            retiredDropped_.fetch_add(ring.dropped.load(std::memory_order_relaxed), std::memory_order_relaxed);
            rings_.erase(rings_.begin() + i);
          }
          else
          {
            i++;
          }
        }
      }
      catch (...)
      {
      }
    }

    try
    {
      const uint64_t dropped = GetDroppedCount();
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

    return handled;
  }


  void DecisionLog::RunWriter()
  {
    uint64_t count = 0;

    for (;;)
    {
      bool stopping;
      uint64_t requests;

      {
        Vantiro::MutexLock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + WRITER_PERIOD;
        for (;;)
        {
          if (stopRequested_ ||
              flushesDone_ < flushRequests_)
          {
            break;
          }

          // Set before looking at the queues: a thread that fills its own past the mark then sees it
          writerWaiting_.store(true);
          std::atomic_thread_fence(std::memory_order_seq_cst);
          if (AnyRingBehind())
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
        requests = flushRequests_;
      }

      count = WriteBatch();

      {
        Vantiro::MutexLock lock(mutex_);
        flushesDone_ = requests;
      }
      mutex_.NotifyAll();

      if (stopping &&
          count == 0)
      {
        return;
      }
    }
  }


  void DecisionLog::WakeWriter() noexcept
  {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (writerWaiting_.load(std::memory_order_relaxed) &&
        writerWaiting_.exchange(false))
    {
      {
        Vantiro::MutexLock lock(mutex_);
      }
      mutex_.NotifyAll();
    }
  }


  bool DecisionLog::Admit() noexcept
  {
    Ring* ring = GetRing();
    if (ring == nullptr)
    {
      writerDropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }

    if (stopping_.load(std::memory_order_acquire))
    {
      ring->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }

    const uint64_t written = ring->written.load(std::memory_order_relaxed);
    const uint64_t room = std::min<uint64_t>(ADMIT_BYTES, ring->size / 4);
    if (ring->size - (written - ring->readSeen) >= room &&
        ring->records - ring->recordsSeen < capacity_)
    {
      return true;
    }

    ring->readSeen = ring->read.load(std::memory_order_acquire);
    ring->recordsSeen = ring->recordsRead.load(std::memory_order_acquire);
    if (ring->size - (written - ring->readSeen) >= room &&
        ring->records - ring->recordsSeen < capacity_)
    {
      return true;
    }

    // Full: shed before the record is filled; only this thread's own counter is touched
    ring->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }


  bool DecisionLog::Submit(const DecisionRecord& record, uint64_t* ticket) noexcept
  {
    Ring* ring = GetRing();
    if (ring == nullptr)
    {
      writerDropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }

    if (stopping_.load(std::memory_order_acquire))
    {
      ring->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }

    const size_t size = record.GetFlatSize();
    const bool inLine = (size <= ring->size / 4);
    const uint64_t need = sizeof(EntryHeader) + Padded(inLine ? size : sizeof(char*));

    uint64_t position = ring->written.load(std::memory_order_relaxed);
    const uint64_t tail = ring->size - (position & (ring->size - 1));
    const uint64_t total = (need > tail ? tail + need : need);

    if (ring->size - (position - ring->readSeen) < total ||
        ring->records - ring->recordsSeen >= capacity_)
    {
      ring->readSeen = ring->read.load(std::memory_order_acquire);
      ring->recordsSeen = ring->recordsRead.load(std::memory_order_acquire);
      if (ring->size - (position - ring->readSeen) < total ||
          ring->records - ring->recordsSeen >= capacity_)
      {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);  // full
        return false;
      }
    }

    char* outOfLine = nullptr;
    if (!inLine)
    {
      outOfLine = new (std::nothrow) char[size];
      if (outOfLine == nullptr)
      {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      record.WriteFlat(outOfLine);
    }

    if (need > tail)
    {
      const EntryHeader wrap = { 0, EntryKind_Wrap };
      std::memcpy(ring->At(position), &wrap, sizeof(wrap));
      position += tail;
    }

    const EntryHeader header = { static_cast<uint32_t>(size), inLine ? EntryKind_Inline : EntryKind_OutOfLine };
    char* entry = ring->At(position);
    std::memcpy(entry, &header, sizeof(header));
    if (inLine)
    {
      record.WriteFlat(entry + sizeof(header));
    }
    else
    {
      std::memcpy(entry + sizeof(header), &outOfLine, sizeof(outOfLine));
    }

    position += need;
    ring->records++;
    ring->written.store(position, std::memory_order_release);

    if (ticket != nullptr)
    {
      *ticket = ring->records;
    }

    // The lines of the next record, claimed now while the host does something else
    for (size_t i = 0; i < PREFETCH_LINES; i++)
    {
      __builtin_prefetch(ring->At(position + 64 * i), 1);
    }

    // Otherwise the writer takes the queue at its next period
    if ((position - ring->readSeen >= ring->size / 4 ||
         ring->records - ring->recordsSeen >= capacity_ / 4 + 1))
    {
      ring->readSeen = ring->read.load(std::memory_order_acquire);
      ring->recordsSeen = ring->recordsRead.load(std::memory_order_acquire);
      if (position - ring->readSeen >= ring->size / 4 ||
          ring->records - ring->recordsSeen >= capacity_ / 4 + 1)
      {
        WakeWriter();
      }
    }

    return true;
  }


  bool DecisionLog::Submit(const std::unique_ptr<DecisionRecord>& record, uint64_t* ticket) noexcept
  {
    if (record)
    {
      return Submit(*record, ticket);
    }

    writerDropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }


  uint64_t DecisionLog::GetDroppedCount() const
  {
    Vantiro::MutexLock lock(ringsMutex_);
    uint64_t dropped = writerDropped_.load(std::memory_order_relaxed) + retiredDropped_.load(std::memory_order_relaxed);
    for (const std::shared_ptr<Ring>& ring : rings_)
    {
      dropped += ring->dropped.load(std::memory_order_relaxed);
    }
    return dropped;
  }


  void DecisionLog::Flush()
  {
    Vantiro::MutexLock lock(mutex_);
    const uint64_t target = ++flushRequests_;
    mutex_.NotifyAll();
    while (!(flushesDone_ >= target || !writer_.joinable()))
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
