#include "DecisionLog.h"

#include "../Framework/MutexLock.h"

#include "../Framework/Logging.h"
#include "../Framework/VantiroException.h"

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
    // file. A deciding thread wakes it earlier only when the queue is a quarter full, so that
    // a decision almost never pays for a wake-up.
    const std::chrono::milliseconds WRITER_PERIOD(50);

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
    fd_(-1),
    queued_(0),
    stopping_(false),
    writerWaiting_(false),
    flushRequested_(false),
    submitted_(0),
    handled_(0),
    dropped_(0),
    lines_(0),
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
    if (!writer_.joinable())
    {
      writer_ = std::thread(&DecisionLog::RunWriter, this);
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


  bool DecisionLog::WriteAll(const std::string& text)
  {
    size_t done = 0;
    while (done < text.size())
    {
      const ssize_t count = write(fd_, text.data() + done, text.size() - done);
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


  void DecisionLog::WriteBatch(std::deque<std::string>& batch)
  {
    ReopenIfMoved();

    std::string text;
    uint64_t records = 0;

    try
    {
      size_t size = 0;
      for (const std::string& line : batch)
      {
        size += line.size();
      }
      text.reserve(size + 128);

      for (const std::string& line : batch)
      {
        text += line;
        records++;
      }
    }
    catch (...)
    {
      dropped_.fetch_add(batch.size() - records, std::memory_order_relaxed);
    }

    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped > reportedDropped_)
    {
      const uint64_t count = dropped - reportedDropped_;
      reportedDropped_ = dropped;

      text += "{\"time\":\"" + DecisionRecord::FormatTime(std::chrono::system_clock::now()) +
        "\",\"dropped-lines\":" + std::to_string(count) +
        ",\"dropped-lines-total\":" + std::to_string(dropped) + "}\n";

      LogWarningNoThrow("Authorization plugin: the decision log dropped " + std::to_string(count) +
                        " lines (" + std::to_string(dropped) + " in all): its queue was full");
    }

    if (text.empty())
    {
      return;
    }

    if (fd_ >= 0 &&
        WriteAll(text))
    {
      lines_.fetch_add(records, std::memory_order_relaxed);
    }
    else
    {
      // A full or failing disk: these lines are lost, and counted so
      dropped_.fetch_add(records, std::memory_order_relaxed);
      LogWarningNoThrow("Authorization plugin: cannot write to the decision log \"" + path_ + "\": " +
                        std::strerror(errno));
    }
  }


  void DecisionLog::RunWriter()
  {
    for (;;)
    {
      std::deque<std::string> batch;
      bool stopping;

      {
        Vantiro::MutexLock lock(mutex_);
        writerWaiting_ = true;
        const auto until = std::chrono::steady_clock::now() + WRITER_PERIOD;
        while (!(stopping_ || flushRequested_ || queue_.size() >= capacity_ / 4 + 1))
        {
          const auto now = std::chrono::steady_clock::now();
          if (now >= until ||
              !mutex_.WaitFor(until - now))
          {
            break;
          }
        }
        flushRequested_ = false;
        writerWaiting_ = false;
        batch.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
        stopping = stopping_;
      }

      const size_t count = batch.size();
      WriteBatch(batch);
      batch.clear();

      {
        Vantiro::MutexLock lock(mutex_);
        handled_ += count;
      }
      mutex_.NotifyAll();

      if (stopping)
      {
        Vantiro::MutexLock lock(mutex_);
        if (queue_.empty())
        {
          return;
        }
      }
    }
  }


  bool DecisionLog::Submit(const DecisionRecord& record) noexcept
  {
    if (queued_.load(std::memory_order_relaxed) >= capacity_)
    {
      dropped_.fetch_add(1, std::memory_order_relaxed);  // full: not even written out
      return false;
    }

    try
    {
      std::string line;
      line.reserve(1024);
      record.AppendJsonLine(line);

      bool wake;

      {
        Vantiro::MutexLock lock(mutex_);
        if (!stopping_ &&
            queue_.size() < capacity_)
        {
          queue_.push_back(std::move(line));
          queued_.store(queue_.size(), std::memory_order_relaxed);
          submitted_++;
        }
        else
        {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          return false;
        }

        // Otherwise the writer takes the queue at its next period
        wake = (writerWaiting_ && queue_.size() >= capacity_ / 4 + 1);
        if (wake)
        {
          writerWaiting_ = false;
        }
      }

      if (wake)
      {
        mutex_.NotifyAll();
      }

      return true;
    }
    catch (...)
    {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }


  void DecisionLog::Flush()
  {
    Vantiro::MutexLock lock(mutex_);
    const uint64_t target = submitted_;
    flushRequested_ = true;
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
      if (stopping_)
      {
        return;  // the writer has ended, or is ending in another call
      }
      stopping_ = true;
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
