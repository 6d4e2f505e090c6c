/**
 * Resources compiled into the library at build time, so that nothing has to
 * be read from disk at run time. There is one file resource, the default
 * configuration, and no directory resource. Read-only data: any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace Vantiro
{
  namespace EmbeddedResources
  {
    enum FileResourceId : int32_t
    {
      DefaultConfiguration = 0
    };

    enum DirectoryResourceId : int32_t
    {
    };

    /** Copies the whole resource into target. Unknown ids raise ParameterOutOfRange. */
    void GetFileResource(std::string& target, FileResourceId id);

    const void* GetFileResourceBuffer(FileResourceId id);

    size_t GetFileResourceSize(FileResourceId id);

    /** There are no directory resources: each of these raises ParameterOutOfRange. */
    void GetDirectoryResource(std::string& target, DirectoryResourceId id, const char* path);

    const void* GetDirectoryResourceBuffer(DirectoryResourceId id, const char* path);

    size_t GetDirectoryResourceSize(DirectoryResourceId id, const char* path);

    /** Empties result first. */
    void ListResources(std::list<std::string>& result, DirectoryResourceId id);
  }
}
