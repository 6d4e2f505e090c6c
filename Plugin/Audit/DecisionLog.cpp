#include "DecisionLog.h"

#include "../../Framework/MutexLock.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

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
    // file. A decision wakes it earlier only when the queue is a quarter full, so that a
    // decision almost never pays for a wake-up, and the writer makes few batches (each costs it
    // a look at the path and a write).
    const std::chrono::milliseconds WRITER_PERIOD(50);

    // The writer writes its text when it holds this much
    const size_t WRITE_CHUNK = 1 << 20;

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
    wakeSize_(capacity_ / 4 + 1),
    dropped_(0),
    lines_(0),
    nextNumber_(1),
    flushRequests_(0),
    flushesDone_(0),
    stopRequested_(false),
    writing_(false),
    fd_(-1),
    reportedDropped_(0),
    reopenFailed_(false)
  {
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


  void DecisionLog::WriteBatch()
  {
    ReopenIfMoved();

    uint64_t lines = 0;     // in text_
    int failure = 0;        // errno of a failed write

    auto writeText = [this, &lines, &failure]() {
      if (!text_.empty())
      {
        if (fd_ >= 0 &&
            WriteAll(text_.data(), text_.size()))
        {
          lines_.fetch_add(lines, std::memory_order_relaxed);
        }
        else
        {
          // A full or failing disk: these lines are lost, and counted so
          failure = (errno == 0 ? EIO : errno);
          dropped_.fetch_add(lines, std::memory_order_relaxed);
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
        record.AppendJsonLine(text_);
        lines++;
      }
      catch (...)
      {
        text_.resize(size);
        dropped_.fetch_add(1, std::memory_order_relaxed);  // no memory for its line
      }

      if (text_.size() >= WRITE_CHUNK)
      {
        writeText();
      }
    }
    batch_.clear();

    try
    {
      const uint64_t dropped = GetDroppedCount();
      if (dropped > reportedDropped_)
      {
        const uint64_t count = dropped - reportedDropped_;
        reportedDropped_ = dropped;

        text_ += "{\"time\":\"" + DecisionRecord::FormatTime(std::chrono::system_clock::now()) +
          "\",\"dropped-lines\":" + std::to_string(count) +
          ",\"dropped-lines-total\":" + std::to_string(dropped) + "}\n";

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
        stopping = stopRequested_;
        requests = flushRequests_;
      }

      WriteBatch();

      {
        Vantiro::MutexLock lock(mutex_);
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
          queue_.size() >= capacity_)
      {
        dropped_.fetch_add(1, std::memory_order_relaxed);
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
      dropped_.fetch_add(1, std::memory_order_relaxed);  // no memory for the queue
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
    dropped_.fetch_add(1, std::memory_order_relaxed);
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
