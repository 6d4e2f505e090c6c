/**
 * Collects a byte stream that arrives in pieces of any size (an HTTP answer
 * body) and flattens it once into one string. Small pieces are merged into a
 * 16 KiB pending block; a piece at least that large is kept as its own block.
 *
 * Not shared: one buffer belongs to one transfer on one thread.
 */
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace Vantiro
{
  class ChunkedBuffer
  {
  public:
    static constexpr size_t PENDING_BUFFER_SIZE = 16 * 1024;

  private:
    std::list<std::unique_ptr<std::string> > chunks_;
    size_t numBytes_;   // in chunks_ only
    std::string pendingBuffer_;
    size_t pendingPos_;

    void FlushPendingBuffer();

  public:
    ChunkedBuffer();

    ChunkedBuffer(const ChunkedBuffer&) = delete;
    ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

    void AddChunk(const void* data, size_t size);
    void AddChunk(const std::string& chunk);

    /** Total bytes held, stored blocks and pending block together. */
    size_t GetNumBytes() const { return numBytes_ + pendingPos_; }

    /** Number of stored blocks, the pending block not counted. */
    size_t GetNumberOfChunks() const { return chunks_.size(); }

    /** Sizes of the stored blocks, in order. */
    std::list<size_t> GetChunkSizes() const;

    /** Concatenates everything in order into result and empties the buffer. */
    void Flatten(std::string& result);
  };
}
