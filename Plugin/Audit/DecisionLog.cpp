#include "DecisionLog.h"

#include "../../Framework/MutexLock.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace VantiroPlugins
{
  namespace
  {
    // The writer wakes up this often by itself, takes what is queued and looks for a moved
    // file. A decision wakes it earlier only when the queue is a quarter full, so that a
    // decision almost never pays for a wake-up, and the writer makes few batches (each costs it
    // a look at the path and a write).
    const std::chrono::milliseconds WRITER_PERIOD(50);

    // The writer writes its text when it holds this much
    const size_t WRITE_CHUNK = 1 << 20;

    // An incomplete last line is looked for in blocks of this size, from the end, and cut when
    // it is at most MAX_FRAGMENT long
    const size_t TAIL_BLOCK = 64 * 1024;
    const size_t MAX_FRAGMENT = 16 * WRITE_CHUNK;

    // Writing works again when a batch was written whole and its file system has this much room
    const uint64_t RECOVERY_ROOM = 64 * 1024;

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


    /** 32 hexadecimal digits, from the system's random source (or, without one, the clock
     *  and the process). */
    std::string MakeStartId()
    {
      uint32_t words[4];
      try
      {
        std::random_device device;
        for (uint32_t& word : words)
        {
          word = device();
        }
      }
      catch (...)
      {
        const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const uint64_t steady = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        words[0] = static_cast<uint32_t>(now >> 32);
        words[1] = static_cast<uint32_t>(now);
        words[2] = static_cast<uint32_t>(getpid());
        words[3] = static_cast<uint32_t>(steady);
      }

      static const char* const HEX = "0123456789abcdef";
      std::string id;
      for (const uint32_t word : words)
      {
        for (int shift = 28; shift >= 0; shift -= 4)
        {
          id += HEX[(word >> shift) & 15];
        }
      }
      return id;
    }
  }


  const char* DecisionLog::DropCauseToString(DropCause cause)
  {
    switch (cause)
    {
      case DropCause_QueueFull:
        return "queue_full";
      case DropCause_WriteFailed:
        return "write_failed";
      default:
        return "no_memory";
    }
  }


  DecisionLog::DecisionLog(const std::string& path, size_t capacity, bool startWriter) :
    path_(path),
    startId_(MakeStartId()),
    capacity_(capacity == 0 ? 1 : capacity),
    wakeSize_(capacity_ / 4 + 1),
    lines_(0),
    nextNumber_(1),
    flushRequests_(0),
    flushesDone_(0),
    stopRequested_(false),
    writing_(false),
    inBatch_(0),
    fd_(-1),
    reopenFailed_(false),
    newLineFirst_(false),
    writeFailing_(false),
    lostWhenFailing_(0)
  {
    for (size_t i = 0; i < DropCause_Count; i++)
    {
      dropped_[i] = 0;
      reported_[i] = 0;
      warned_[i] = 0;
    }

    fd_ = OpenFile();
    if (fd_ < 0)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_InexistentFile,
                                      "Authorization plugin: cannot open the decision log \"" + path +
                                      "\" for writing: " + std::strerror(errno), true);
    }

    CutIncompleteLastLine();

    if (startWriter)
    {
      StartWriter();
    }
  }


  DecisionLog::~DecisionLog()
  {
    Stop();

    if (fd_ >= 0)
    {
      close(fd_);
    }
  }


  void DecisionLog::StartWriter()
  {
    Vantiro::MutexLock lock(mutex_);
    if (!writing_ &&
        !stopRequested_)
    {
      writer_ = std::thread(&DecisionLog::RunWriter, this);
      writing_ = true;
    }
  }


  int DecisionLog::OpenFile() const
  {
    if (path_.empty())
    {
      errno = ENOENT;
      return -1;
    }

    // Read too, to find an incomplete last line; a file that may only be written is written
    const int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 &&
        errno == EACCES)
    {
      return open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    }
    return fd;
  }


  void DecisionLog::CutIncompleteLastLine() noexcept
  {
    try
    {
      CutIncompleteLastLineOrThrow();
    }
    catch (...)
    {
      // No memory to look: the next line starts after what is there
      newLineFirst_ = true;
    }
  }


  void DecisionLog::CutIncompleteLastLineOrThrow()
  {
    struct stat status;
    if (fstat(fd_, &status) != 0 ||
        !S_ISREG(status.st_mode) ||
        status.st_size == 0)
    {
      return;
    }

    // From the end, the block that holds the last line end; a fragment longer than any line
    // that this log writes is not cut (the path may name a file that is not a log)
    std::string block;
    off_t end = status.st_size;
    off_t cut = 0;
    bool found = false;
    while (end > 0 &&
           !found &&
           status.st_size - end < static_cast<off_t>(MAX_FRAGMENT))
    {
      const size_t size = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(TAIL_BLOCK)));
      block.resize(size);
      const off_t start = end - static_cast<off_t>(size);
      if (pread(fd_, &block[0], size, start) != static_cast<ssize_t>(size))
      {
        return;  // not readable: the file is only appended to
      }

      const size_t last = block.rfind('\n');
      if (last != std::string::npos)
      {
        cut = start + static_cast<off_t>(last) + 1;
        found = true;
      }
      end = start;
    }

    if (found &&
        cut == status.st_size)
    {
      return;  // the file ends with a whole line
    }

    if (!found)
    {
      // Not a fragment of this log's (too long, or the file holds no line end at all): kept
      newLineFirst_ = true;
      LogWarningNoThrow("Authorization plugin: the decision log \"" + path_ + "\" does not end with a line end, "
                        "the next line starts after it");
      return;
    }

    if (ftruncate(fd_, cut) != 0)
    {
      newLineFirst_ = true;
    }

    LogWarningNoThrow("Authorization plugin: the decision log \"" + path_ + "\" ended in an incomplete line of " +
                      std::to_string(status.st_size - cut) + " bytes (written when a process stopped), " +
                      (newLineFirst_ ? "the next line starts after it" : "which is removed"));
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
    newLineFirst_ = false;
    CutIncompleteLastLine();
  }


  bool DecisionLog::WriteAll(const char* data, size_t size, size_t& done)
  {
    done = 0;
    while (done < size)
    {
      const ssize_t count = write(fd_, data + done, size - done);
      if (count < 0 && errno == EINTR)
      {
        continue;
      }
      else if (count <= 0)
      {
        if (count == 0)
        {
          errno = ENOSPC;
        }
        return false;
      }

      done += static_cast<size_t>(count);
    }

    return true;
  }


  uint64_t DecisionLog::WriteLines(const std::string& text, int& failure)
  {
    // Where the file ends now: a short write is cut back to here and the whole lines after it
    struct stat status;
    const off_t start = (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) ? status.st_size : -1;

    const std::string separated = newLineFirst_ ? "\n" + text : std::string();
    const std::string& data = newLineFirst_ ? separated : text;
    const size_t separator = newLineFirst_ ? 1 : 0;

    size_t done = 0;
    const bool written = WriteAll(data.data(), data.size(), done);
    failure = (written ? 0 : (errno == 0 ? EIO : errno));

    size_t kept = data.size();
    if (!written)
    {
      const size_t lastEnd = (done == 0 ? std::string::npos : data.rfind('\n', done - 1));
      kept = (lastEnd == std::string::npos ? 0 : lastEnd + 1);
    }

    if (kept > 0)
    {
      newLineFirst_ = false;
    }

    if (done > kept &&
        (start < 0 ||
         ftruncate(fd_, start + static_cast<off_t>(kept)) != 0))
    {
      newLineFirst_ = true;   // the fragment stays: the next line starts on a line of its own
    }

    const uint64_t lines = static_cast<uint64_t>(
      std::count(data.begin() + static_cast<std::ptrdiff_t>(std::min(separator, kept)),
                 data.begin() + static_cast<std::ptrdiff_t>(kept), '\n'));

    return lines;
  }


  bool DecisionLog::HasRoom() const
  {
    struct statvfs system;
    if (fstatvfs(fd_, &system) != 0)
    {
      return true;   // nothing known but that the lines were written
    }

    // A process of the superuser may write in the blocks kept for it
    const uint64_t blocks = (geteuid() == 0 ? system.f_bfree : system.f_bavail);
    return blocks * system.f_frsize >= RECOVERY_ROOM;
  }


  void DecisionLog::NoteWrite(int failure, uint64_t lostBefore) noexcept
  {
    try
    {
      if (failure != 0 &&
          !writeFailing_)
      {
        writeFailing_ = true;
        lostWhenFailing_ = lostBefore;
        LogWarningNoThrow("Authorization plugin: cannot write to the decision log \"" + path_ + "\": " +
                          std::strerror(failure));
      }
      else if (failure == 0 &&
               writeFailing_ &&
               HasRoom())   // not lines short enough for what is left of a full disk
      {
        writeFailing_ = false;
        LogWarningNoThrow("Authorization plugin: the decision log \"" + path_ + "\" is written again; " +
                          std::to_string(GetDroppedCount(DropCause_WriteFailed) - lostWhenFailing_) +
                          " lines could not be written and are lost");
      }
    }
    catch (...)
    {
    }
  }


  void DecisionLog::Count(DropCause cause, uint64_t lines) noexcept
  {
    dropped_[cause].fetch_add(lines, std::memory_order_relaxed);
  }


  uint64_t DecisionLog::GetDroppedCount() const
  {
    uint64_t total = 0;
    for (const std::atomic<uint64_t>& count : dropped_)
    {
      total += count.load(std::memory_order_relaxed);
    }
    return total;
  }


  void DecisionLog::WriteNotices()
  {
    try
    {
      uint64_t counts[DropCause_Count];
      std::string notices;
      uint64_t lines = 0;
      const uint64_t total = GetDroppedCount();

      for (size_t i = 0; i < DropCause_Count; i++)
      {
        const DropCause cause = static_cast<DropCause>(i);
        counts[i] = GetDroppedCount(cause);

        if (counts[i] > warned_[i] &&
            cause != DropCause_WriteFailed)   // told once when writing fails, and once when it works again
        {
          LogWarningNoThrow("Authorization plugin: the decision log dropped " + std::to_string(counts[i] - warned_[i]) +
                            " lines (" + std::to_string(total) + " in all): " +
                            (cause == DropCause_QueueFull ? "its queue was full" : "no memory for them"));
        }
        warned_[i] = counts[i];

        if (counts[i] > reported_[i] &&
            !writeFailing_)   // else told once the lines are written again
        {
          notices += "{\"time\":\"" + DecisionRecord::FormatTime(std::chrono::system_clock::now()) +
            "\",\"start-id\":\"" + startId_ +
            "\",\"dropped-lines\":" + std::to_string(counts[i] - reported_[i]) +
            ",\"dropped-lines-total\":" + std::to_string(total) +
            ",\"cause\":\"" + DropCauseToString(cause) + "\"}\n";
          lines++;
        }
      }

      int failure = 0;
      if (lines > 0 &&
          WriteLines(notices, failure) == lines)
      {
        std::copy(counts, counts + DropCause_Count, reported_);   // else told after the next batch
      }
    }
    catch (...)
    {
    }
  }


  void DecisionLog::WriteBatch()
  {
    ReopenIfMoved();

    const bool hasRecords = !batch_.empty();
    const uint64_t lostBefore = GetDroppedCount(DropCause_WriteFailed);

    uint64_t lines = 0;     // in text_
    int failure = 0;        // of the first write that failed

    auto writeText = [this, &lines, &failure]() {
      if (!text_.empty())
      {
        int error = 0;
        const uint64_t written = WriteLines(text_, error);
        lines_.fetch_add(written, std::memory_order_relaxed);
        Count(DropCause_WriteFailed, lines - written);   // a full or failing disk
        if (failure == 0)
        {
          failure = error;
        }
      }
      text_.clear();
      lines = 0;
    };

    for (const DecisionRecord& record : batch_)
    {
      const size_t size = text_.size();
      try
      {
        record.AppendJsonLine(text_, startId_);
        lines++;
      }
      catch (...)
      {
        text_.resize(size);
        Count(DropCause_NoMemory, 1);  // no memory for its line
      }

      if (text_.size() >= WRITE_CHUNK)
      {
        writeText();
      }
    }
    batch_.clear();

    try
    {
      writeText();
    }
    catch (...)
    {
      // No memory to write from: lost, and counted so
      Count(DropCause_NoMemory, lines);
      text_.clear();
    }

    if (hasRecords)
    {
      NoteWrite(failure, lostBefore);   // writing works again only when all the lines of a batch were written
    }

    WriteNotices();
  }


  void DecisionLog::RunWriter()
  {
    for (;;)
    {
      bool stopping;
      uint64_t requests;

      {
        Vantiro::MutexLock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + WRITER_PERIOD;
        while (!stopRequested_ &&
               flushesDone_ >= flushRequests_ &&
               queue_.size() < wakeSize_)
        {
          const auto now = std::chrono::steady_clock::now();
          if (now >= until ||
              !mutex_.WaitFor(until - now))
          {
            break;
          }
        }

        batch_.swap(queue_);   // the queue goes on in the memory of the last batch
        inBatch_ = batch_.size();
        stopping = stopRequested_;
        requests = flushRequests_;
      }

      WriteBatch();

      {
        Vantiro::MutexLock lock(mutex_);
        inBatch_ = 0;
        flushesDone_ = requests;
        if (stopping)
        {
          writing_ = false;
        }
      }
      mutex_.NotifyAll();

      if (stopping)
      {
        return;  // nothing is queued after the stop
      }
    }
  }


  bool DecisionLog::Submit(const DecisionRecord& record, uint64_t* number) noexcept
  {
    try
    {
      return Submit(DecisionRecord(record), number);
    }
    catch (...)
    {
      if (number != nullptr)
      {
        *number = 0;
      }
      CountDropped();
      return false;
    }
  }


  bool DecisionLog::Submit(DecisionRecord&& record, uint64_t* number) noexcept
  {
    if (number != nullptr)
    {
      *number = 0;
    }

    bool wake = false;
    try
    {
      Vantiro::MutexLock lock(mutex_);
      if (stopRequested_ ||
          queue_.size() + inBatch_ >= capacity_)
      {
        Count(DropCause_QueueFull, 1);
        return false;
      }

      const bool next = (record.number == 0);
      queue_.push_back(std::move(record));
      if (next)
      {
        queue_.back().number = nextNumber_++;
      }
      if (number != nullptr)
      {
        *number = queue_.back().number;
      }
      wake = (queue_.size() == wakeSize_);
    }
    catch (...)
    {
      Count(DropCause_NoMemory, 1);  // no memory for the queue
      return false;
    }

    if (wake)
    {
      mutex_.NotifyAll();
    }
    return true;
  }


  void DecisionLog::CountDropped() noexcept
  {
    Count(DropCause_NoMemory, 1);
  }


  void DecisionLog::Flush()
  {
    Vantiro::MutexLock lock(mutex_);
    const uint64_t target = ++flushRequests_;
    mutex_.NotifyAll();
    while (writing_ &&
           flushesDone_ < target)
    {
      mutex_.Wait();
    }
  }


  void DecisionLog::Stop() noexcept
  {
    try
    {
      {
        Vantiro::MutexLock lock(mutex_);
        if (stopRequested_)
        {
          return;  // the writer has ended, or is ending in another call
        }
        stopRequested_ = true;
      }
      mutex_.NotifyAll();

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
