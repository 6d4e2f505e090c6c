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

    // The room that Begin() asks for (at most a quarter of the ring): more than most records take
    const size_t BEGIN_BYTES = 1024;

    // The first allocation of a record that leaves the ring
    const size_t SPILL_BYTES = 4096;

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
    DecisionLog::Draft* inRing;                  // the draft written in the ring, if any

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
      inRing(nullptr),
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

    /** By the owner: whether need bytes from position and one more record fit (at most capacity
     *  records waiting), first as the writer was last seen, then as it is now. */
    bool HasRoom(uint64_t position, uint64_t need, uint64_t capacity)
    {
      if (size - (position - readSeen) >= need &&
          records - recordsSeen < capacity)
      {
        return true;
      }

      readSeen = read.load(std::memory_order_acquire);
      recordsSeen = recordsRead.load(std::memory_order_acquire);
      return (size - (position - readSeen) >= need &&
              records - recordsSeen < capacity);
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
    thread_local DecisionLog::ThreadCache lastRing_;
  }


  DecisionLog::DecisionLog(const std::string& path, size_t capacity, bool startWriter) :
    id_(nextLogId_.fetch_add(1)),
    path_(path),
    capacity_(capacity == 0 ? 1 : capacity),
    ringBytes_(GetRingBytes(capacity_)),
    beginRoom_(std::min<size_t>(BEGIN_BYTES, ringBytes_ / 4)),
    wakeRecords_(capacity_ / 4 + 1),
    wakeBytes_(ringBytes_ / 4),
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


  DecisionLog::Ring* DecisionLog::FindRing(ThreadCache& cache) noexcept
  {
    try
    {
      std::vector<std::pair<uint64_t, std::shared_ptr<Ring>>>& rings = threadRings_.rings;
      for (auto& entry : rings)
      {
        if (entry.first == id_)
        {
          cache.logId = id_;
          cache.ring = entry.second.get();
          return cache.ring;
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

      cache.logId = id_;
      cache.ring = ring.get();
      return cache.ring;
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
          record.ReadFlat(payload, header.size);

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


  char* DecisionLog::Draft::Claim(size_t size) noexcept
  {
    if (failed_ ||
        ring_ == nullptr)
    {
      return nullptr;
    }

    if (size_ + size <= capacity_)
    {
      return data_ + size_;
    }

    if (inRing_)
    {
      // Further, up to the end of the ring, as far as the writer has read
      Ring& ring = *ring_;
      ring.readSeen = ring.read.load(std::memory_order_acquire);
      const uint64_t end = std::min(start_ + (ring.size - (start_ & (ring.size - 1))), ring.readSeen + ring.size);
      capacity_ = (end - start_ - sizeof(EntryHeader)) & ~static_cast<uint64_t>(7);
      if (size_ + size <= capacity_)
      {
        return data_ + size_;
      }
    }

    Spill(size);
    return failed_ ? nullptr : data_ + size_;
  }


  void DecisionLog::Draft::Spill(size_t more) noexcept
  {
    if (failed_ ||
        ring_ == nullptr)
    {
      return;
    }

    if (!inRing_ &&
        size_ + more <= capacity_)
    {
      return;
    }

    const size_t capacity = std::max(SPILL_BYTES, 2 * (size_ + more));
    char* data = new (std::nothrow) char[capacity];
    if (data != nullptr)
    {
      std::memcpy(data, data_, size_);
    }
    else
    {
      failed_ = true;
    }

    if (inRing_)
    {
      ring_->inRing = nullptr;
      inRing_ = false;
    }
    else
    {
      delete[] data_;
    }

    data_ = data;
    capacity_ = (data == nullptr ? 0 : capacity);
    if (data == nullptr)
    {
      size_ = 0;
    }
  }


  void DecisionLog::Draft::Close() noexcept
  {
    if (ring_ == nullptr)
    {
      return;
    }

    if (inRing_)
    {
      ring_->inRing = nullptr;
    }
    else
    {
      delete[] data_;
    }

    ring_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    inRing_ = false;
    failed_ = false;
  }


  void DecisionLog::Draft::Add(DecisionRecord::FlatTag tag) noexcept
  {
    if (char* out = Claim(1))
    {
      *out = static_cast<char>(tag);
      size_ += 1;
    }
    else
    {
      failed_ = true;
    }
  }


  void DecisionLog::Draft::Add(DecisionRecord::FlatTag tag, std::string_view text, std::string_view suffix) noexcept
  {
    if (char* out = Claim(1 + DecisionRecord::GetFlatTextSize(text.size() + suffix.size())))
    {
      *out++ = static_cast<char>(tag);
      size_ = DecisionRecord::PutFlatText(out, text, suffix) - data_;
    }
    else
    {
      failed_ = true;
    }
  }


  void DecisionLog::Draft::AddTwo(DecisionRecord::FlatTag tag, std::string_view first, std::string_view second) noexcept
  {
    if (char* out = Claim(1 + DecisionRecord::GetFlatTextSize(first.size()) + DecisionRecord::GetFlatTextSize(second.size())))
    {
      *out++ = static_cast<char>(tag);
      out = DecisionRecord::PutFlatText(out, first);
      size_ = DecisionRecord::PutFlatText(out, second) - data_;
    }
    else
    {
      failed_ = true;
    }
  }


  void DecisionLog::Draft::AddThree(DecisionRecord::FlatTag tag, std::string_view first, std::string_view second,
                                    std::string_view third) noexcept
  {
    if (char* out = Claim(1 + DecisionRecord::GetFlatTextSize(first.size()) + DecisionRecord::GetFlatTextSize(second.size()) +
                          DecisionRecord::GetFlatTextSize(third.size())))
    {
      *out++ = static_cast<char>(tag);
      out = DecisionRecord::PutFlatText(out, first);
      out = DecisionRecord::PutFlatText(out, second);
      size_ = DecisionRecord::PutFlatText(out, third) - data_;
    }
    else
    {
      failed_ = true;
    }
  }


  bool DecisionLog::Begin(Draft& draft) noexcept
  {
    return Begin(draft, lastRing_);
  }


  bool DecisionLog::Begin(Draft& draft, ThreadCache& cache) noexcept
  {
    draft.Close();

    Ring* ring = (cache.logId == id_ ? cache.ring : FindRing(cache));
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

    // Room for a record of the usual size, in one piece: at the ring's end, or else at its start
    const uint64_t room = beginRoom_;
    const uint64_t position = ring->written.load(std::memory_order_relaxed);
    const uint64_t tail = ring->size - (position & (ring->size - 1));
    const uint64_t start = (tail < sizeof(EntryHeader) + room ? position + tail : position);
    const uint64_t need = start - position + sizeof(EntryHeader) + room;

    if (!ring->HasRoom(position, need, capacity_))
    {
      // Full: shed before anything is written; only this thread's own counter is touched
      ring->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }

    // A record that this thread still writes (a route asking the filter) leaves the ring
    if (ring->inRing != nullptr)
    {
      ring->inRing->Spill(0);
    }

    const uint64_t end = std::min(start + (ring->size - (start & (ring->size - 1))), ring->readSeen + ring->size);
    draft.ring_ = ring;
    draft.start_ = start;
    draft.inRing_ = true;
    draft.failed_ = false;
    draft.data_ = ring->At(start + sizeof(EntryHeader));
    draft.capacity_ = (end - start - sizeof(EntryHeader)) & ~static_cast<uint64_t>(7);
    draft.size_ = sizeof(DecisionRecord::FlatHeader);
    ring->inRing = &draft;
    return true;
  }


  bool DecisionLog::Commit(Draft& draft, const DecisionRecord::FlatHeader& header, uint64_t* ticket) noexcept
  {
    Ring* ring = draft.ring_;
    if (ring == nullptr)
    {
      return false;
    }

    if (draft.failed_ ||
        stopping_.load(std::memory_order_acquire))
    {
      ring->dropped.fetch_add(1, std::memory_order_relaxed);
      draft.Close();
      return false;
    }

    std::memcpy(draft.data_, &header, sizeof(header));

    uint64_t position = ring->written.load(std::memory_order_relaxed);
    if (draft.inRing_)
    {
      // Nothing was queued since it began (another record would have pushed it out)
      if (draft.start_ != position)
      {
        const EntryHeader wrap = { 0, EntryKind_Wrap };
        std::memcpy(ring->At(position), &wrap, sizeof(wrap));
      }

      const EntryHeader entry = { static_cast<uint32_t>(draft.size_), EntryKind_Inline };
      std::memcpy(ring->At(draft.start_), &entry, sizeof(entry));
      position = draft.start_ + sizeof(EntryHeader) + Padded(draft.size_);
      ring->inRing = nullptr;
      draft.inRing_ = false;
      draft.data_ = nullptr;
    }
    else
    {
      // Out of line: a pointer at the end of the queue
      const uint64_t need = sizeof(EntryHeader) + Padded(sizeof(char*));
      const uint64_t tail = ring->size - (position & (ring->size - 1));
      const uint64_t total = (need > tail ? tail + need : need);
      if (!ring->HasRoom(position, total, capacity_))
      {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);  // full
        draft.Close();
        return false;
      }

      if (need > tail)
      {
        const EntryHeader wrap = { 0, EntryKind_Wrap };
        std::memcpy(ring->At(position), &wrap, sizeof(wrap));
        position += tail;
      }

      const EntryHeader entry = { static_cast<uint32_t>(draft.size_), EntryKind_OutOfLine };
      char* at = ring->At(position);
      std::memcpy(at, &entry, sizeof(entry));
      std::memcpy(at + sizeof(entry), &draft.data_, sizeof(draft.data_));   // the writer frees it
      position += need;
      draft.data_ = nullptr;
    }

    draft.ring_ = nullptr;
    draft.size_ = 0;
    draft.capacity_ = 0;

    ring->records++;
    ring->written.store(position, std::memory_order_release);

    if (ticket != nullptr)
    {
      *ticket = ring->records;
    }

    // The lines of the next record, claimed now while the host does something else
    // (a prefetch never faults: the lines past the ring's end, if any, are merely not needed)
    const char* next = ring->At(position);
    for (size_t i = 0; i < PREFETCH_LINES; i++)
    {
      __builtin_prefetch(next + 64 * i, 1);
    }

    // Otherwise the writer takes the queue at its next period
    if (position - ring->readSeen >= wakeBytes_ ||
        ring->records - ring->recordsSeen >= wakeRecords_)
    {
      ring->readSeen = ring->read.load(std::memory_order_acquire);
      ring->recordsSeen = ring->recordsRead.load(std::memory_order_acquire);
      if (position - ring->readSeen >= wakeBytes_ ||
          ring->records - ring->recordsSeen >= wakeRecords_)
      {
        WakeWriter();
      }
    }

    return true;
  }


  bool DecisionLog::Submit(const DecisionRecord& record, uint64_t* ticket) noexcept
  {
    Draft draft;
    if (!Begin(draft))
    {
      return false;
    }

    if (char* out = draft.Claim(record.GetFlatItemsSize()))
    {
      draft.size_ = record.WriteFlatItems(out) - draft.data_;
    }
    else
    {
      draft.failed_ = true;
    }

    return Commit(draft, record.GetFlatHeader(), ticket);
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
