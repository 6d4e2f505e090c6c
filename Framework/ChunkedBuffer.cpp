/*
 * Small pieces are copied into a block allocated once, which becomes a stored block when the next
 * piece does not fit, so a stream of tiny pieces does not cost one allocation each. Flattening
 * stores the last partial block, then copies all blocks in arrival order.
 */
#include "ChunkedBuffer.h"

#include <cstring>

namespace Vantiro
{
  ChunkedBuffer::ChunkedBuffer() :
    numBytes_(0),
    pendingPos_(0)
  {
    pendingBuffer_.resize(PENDING_BUFFER_SIZE);
  }


  void ChunkedBuffer::FlushPendingBuffer()
  {
    if (pendingPos_ > 0)
    {
      chunks_.push_back(std::unique_ptr<std::string>(new std::string(pendingBuffer_.data(), pendingPos_)));
      numBytes_ += pendingPos_;
      pendingPos_ = 0;
    }
  }


  void ChunkedBuffer::AddChunk(const void* data, size_t size)
  {
    if (size == 0)
    {
      return;
    }

    // A piece that fills the block exactly still goes in: with 16000 bytes pending, 384 more are
    // merged, 385 are not.
    if (pendingPos_ + size <= PENDING_BUFFER_SIZE)
    {
      memcpy(&pendingBuffer_[pendingPos_], data, size);
      pendingPos_ += size;
    }
    else
    {
      // The older bytes must be stored first, or they would end up after this piece.
      FlushPendingBuffer();

      if (size >= PENDING_BUFFER_SIZE)
      {
        chunks_.push_back(std::unique_ptr<std::string>(
                            new std::string(reinterpret_cast<const char*>(data), size)));
        numBytes_ += size;
      }
      else
      {
        memcpy(&pendingBuffer_[0], data, size);
        pendingPos_ = size;
      }
    }
  }


  void ChunkedBuffer::AddChunk(const std::string& chunk)
  {
    AddChunk(chunk.data(), chunk.size());
  }


  std::list<size_t> ChunkedBuffer::GetChunkSizes() const
  {
    std::list<size_t> sizes;
    for (const auto& chunk : chunks_)
    {
      sizes.push_back(chunk->size());
    }
    return sizes;
  }


  void ChunkedBuffer::Flatten(std::string& result)
  {
    FlushPendingBuffer();

    // Only after the flush does numBytes_ cover every byte.
    result.resize(numBytes_);

    size_t pos = 0;
    for (const auto& chunk : chunks_)
    {
      if (!chunk->empty())
      {
        memcpy(&result[pos], chunk->data(), chunk->size());
        pos += chunk->size();
      }
    }

    chunks_.clear();
    numBytes_ = 0;
  }
}
