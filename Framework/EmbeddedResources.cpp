/*
 * Serves the default configuration from a byte array linked into the library and answers any other
 * id, and every directory request, with ParameterOutOfRange. The pointer and the size come from
 * two parallel switches, which must list the same ids because the copying function combines them.
 */
#include "EmbeddedResources.h"

#include "VantiroException.h"

namespace Vantiro
{
  namespace EmbeddedResources
  {
    namespace Data
    {
      // Generated at build time from Resources/.
      extern const unsigned char defaultConfiguration[];
      // The array is declared without a bound, so sizeof cannot give its length here.
      extern const size_t defaultConfigurationSize;
    }


    namespace
    {
      // Being noreturn, it can end functions that must return a value.
      [[noreturn]] void RaiseUnknownResource()
      {
        throw VantiroException(ErrorCode_ParameterOutOfRange);
      }
    }


    const void* GetFileResourceBuffer(FileResourceId id)
    {
      switch (id)
      {
        case DefaultConfiguration:
          return Data::defaultConfiguration;

        default:
          RaiseUnknownResource();
      }
    }


    size_t GetFileResourceSize(FileResourceId id)
    {
      switch (id)
      {
        case DefaultConfiguration:
          return Data::defaultConfigurationSize;

        default:
          RaiseUnknownResource();
      }
    }


    void GetFileResource(std::string& target, FileResourceId id)
    {
      // An unknown id raises here, before target is touched.
      const size_t size = GetFileResourceSize(id);
      const char* buffer = reinterpret_cast<const char*>(GetFileResourceBuffer(id));
      target.assign(buffer, size);
    }


    void GetDirectoryResource(std::string& target, DirectoryResourceId id, const char* path)
    {
      RaiseUnknownResource();
    }


    const void* GetDirectoryResourceBuffer(DirectoryResourceId id, const char* path)
    {
      RaiseUnknownResource();
    }


    size_t GetDirectoryResourceSize(DirectoryResourceId id, const char* path)
    {
      RaiseUnknownResource();
    }


    void ListResources(std::list<std::string>& result, DirectoryResourceId id)
    {
      result.clear();
      RaiseUnknownResource();
    }
  }
}
