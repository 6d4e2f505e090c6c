/*
 * Translates codes to texts, and error codes to HTTP statuses, through constant tables that are
 * sorted by numeric key and searched by bisection. Each lookup casts its enumeration to the key
 * type of the table, then decides what a missing row means: log levels, categories, HTTP statuses
 * and resource types raise ParameterOutOfRange, while error codes and HTTP methods get a fallback.
 * The texts are string literals, so a returned pointer stays valid for the whole run and must not
 * be freed. Resource type names are parsed by a plain scan, and the steps between levels are
 * switches.
 */
#include "Enumerations.h"

#include "Toolbox.h"
#include "VantiroException.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace Vantiro
{
  namespace
  {
    // One row of a table. It stays an aggregate without constructors so that whole tables can be
    // brace-initialised as constexpr and checked by the compiler.
    template <typename Key, typename Value>
    struct Entry
    {
      Key key;
      Value value;
    };

    /** The value of key in a table sorted by key, or null when it is not there. */
    template <typename Key, typename Value, size_t N>
    const Value* Find(const Entry<Key, Value> (&table)[N], Key key)
    {
      const Entry<Key, Value>* end = table + N;
      // Key is deduced from both the table and the argument, so a caller must cast to exactly the
      // key type of the table or the call does not compile.
      const Entry<Key, Value>* found = std::lower_bound(
        table, end, key, [](const Entry<Key, Value>& entry, Key k) { return entry.key < k; });
      // The search gives the first row whose key is not below the wanted one, which may be another
      // key or the end. In ERROR_STATUSES, 4 lands on the row of 5 and is rejected by the
      // comparison; 3001 lands on the end, which must be tested first because there is no row to
      // read there.
      return (found != end && found->key == key) ? &found->value : nullptr;
    }

    // Neighbours are compared strictly, so a duplicate key is refused as well as a misplaced one:
    // for 3 followed by 3, 3 < 3 is false. A table of one row skips the loop and counts as sorted.
    template <typename Key, typename Value, size_t N>
    constexpr bool IsSorted(const Entry<Key, Value> (&table)[N])
    {
      for (size_t i = 1; i < N; i++)
      {
        if (!(table[i - 1].key < table[i].key))
        {
          return false;
        }
      }
      return true;
    }

    // Rows follow the numeric values of the enumerators, not their names; a new level goes where
    // its value belongs.
    constexpr Entry<int32_t, const char*> LOG_LEVELS[] = {
      { Logging::LogLevel_ERROR, "ERROR" },
      { Logging::LogLevel_WARNING, "WARNING" },
      { Logging::LogLevel_INFO, "INFO" },
      { Logging::LogLevel_TRACE, "TRACE" },
    };

    // The keys are unsigned here, unlike those of the other tables, hence the cast to uint32_t in
    // GetCategoryName. Only a value equal to one of these keys has a name.
    constexpr Entry<uint32_t, const char*> LOG_CATEGORIES[] = {
      { Logging::LogCategory_GENERIC, "generic" },
      { Logging::LogCategory_PLUGINS, "plugins" },
      { Logging::LogCategory_HTTP, "http" },
      { Logging::LogCategory_SQLITE, "sqlite" },
      { Logging::LogCategory_DICOM, "dicom" },
      { Logging::LogCategory_JOBS, "jobs" },
      { Logging::LogCategory_LUA, "lua" },
    };

    // The texts of the host's error codes.
    constexpr Entry<int32_t, const char*> ERROR_TEXTS[] = {
      { -1, "Internal error" },
      { 0, "Success" },
      { 1, "Error encountered within the plugin engine" },
      { 2, "Not implemented yet" },
      { 3, "Parameter out of range" },
      { 4, "The server hosting Vantiro is running out of memory" },
      { 5, "Bad type for a parameter" },
      { 6, "Bad sequence of calls" },
      { 7, "Accessing an inexistent item" },
      { 8, "Bad request" },
      { 9, "Error in the network protocol" },
      { 10, "Error while calling a system command" },
      { 11, "Error with the database engine" },
      { 12, "Badly formatted URI" },
      { 13, "Inexistent file" },
      { 14, "Cannot write to file" },
      { 15, "Bad file format" },
      { 16, "Timeout" },
      { 17, "Unknown resource" },
      { 18, "Incompatible version of the database" },
      { 19, "The file storage is full" },
      { 20, "Corrupted file (e.g. inconsistent MD5 hash)" },
      { 21, "Inexistent tag" },
      { 22, "Cannot modify a read-only data structure" },
      { 23, "Incompatible format of the images" },
      { 24, "Incompatible size of the images" },
      { 25, "Error while using a shared library (plugin)" },
      { 26, "Plugin invoking an unknown service" },
      { 27, "Unknown DICOM tag" },
      { 28, "Cannot parse a JSON document" },
      { 29, "Bad credentials were provided to an HTTP request" },
      { 30, "Badly formatted font file" },
      { 31, "The plugin implementing a custom database back-end does not fulfill the proper interface" },
      { 32, "Error in the plugin implementing a custom storage area" },
      { 33, "The request is empty" },
      { 34, "Cannot send a response which is acceptable according to the Accept HTTP header" },
      { 35, "Cannot handle a NULL pointer" },
      { 36, "The database is currently not available (probably a transient situation)" },
      { 37, "This job was canceled" },
      { 38, "Geometry error encountered in Quarl" },
      { 39, "Cannot initialize SSL encryption, check out your certificates" },
      { 40, "Calling a function that has been removed from the Vantiro Framework" },
      { 41, "Incorrect range request" },
      { 42, "Database could not serialize access due to concurrent update, the transaction should be retried" },
      { 43, "A bad revision number was provided, which might indicate conflict between multiple writers" },
      { 44, "A main DICOM Tag has been defined multiple times for the same resource level" },
      { 45, "Access to a resource is forbidden" },
      { 46, "Duplicate resource" },
      { 1000, "SQLite: The database is not opened" },
      { 1001, "SQLite: Connection is already open" },
      { 1002, "SQLite: Unable to open the database" },
      { 1003, "SQLite: This cached statement is already being referred to" },
      { 1004, "SQLite: Cannot execute a command" },
      { 1005, "SQLite: Rolling back a nonexistent transaction (have you called Begin()?)" },
      { 1006, "SQLite: Committing a nonexistent transaction" },
      { 1007, "SQLite: Unable to register a function" },
      { 1008, "SQLite: Unable to flush the database" },
      { 1009, "SQLite: Cannot run a cached statement" },
      { 1010, "SQLite: Cannot step over a cached statement" },
      { 1011, "SQLite: Bing a value while out of range (serious error)" },
      { 1012, "SQLite: Cannot prepare a cached statement" },
      { 1013, "SQLite: Beginning the same transaction twice" },
      { 1014, "SQLite: Failure when committing the transaction" },
      { 1015, "SQLite: Cannot start a transaction" },
      { 2000, "The directory to be created is already occupied by a regular file" },
      { 2001, "Unable to create a subdirectory or a file in the file storage" },
      { 2002, "The specified path does not point to a directory" },
      { 2003, "The TCP port of the HTTP server is privileged or already in use" },
      { 2004, "The TCP port of the DICOM server is privileged or already in use" },
      { 2005, "This HTTP status is not allowed in a REST API" },
      { 2006, "The specified path does not point to a regular file" },
      { 2007, "Unable to get the path to the executable" },
      { 2008, "Cannot create a directory" },
      { 2009, "An application entity title (AET) cannot be empty or be longer than 16 characters" },
      { 2010, "No request handler factory for DICOM C-FIND SCP" },
      { 2011, "No request handler factory for DICOM C-MOVE SCP" },
      { 2012, "No request handler factory for DICOM C-STORE SCP" },
      { 2013, "No application entity filter" },
      { 2014, "DicomUserConnection: Unable to find the SOP class and instance" },
      { 2015, "DicomUserConnection: No acceptable presentation context for modality" },
      { 2016, "DicomUserConnection: The C-FIND command is not supported by the remote SCP" },
      { 2017, "DicomUserConnection: The C-MOVE command is not supported by the remote SCP" },
      { 2018, "Cannot store an instance" },
      { 2019, "Only string values are supported when creating DICOM instances" },
      { 2020, "Trying to override a value inherited from a parent module" },
      { 2021, "Use \"Content\" to inject an image into a new DICOM instance" },
      { 2022, "No payload is present for one instance in the series" },
      { 2023, "The payload of the DICOM instance must be specified according to Data URI scheme" },
      { 2024, "Trying to attach a new DICOM instance to an inexistent resource" },
      { 2025, "Trying to attach a new DICOM instance to an instance (must be a series, study or patient)" },
      { 2026, "Unable to get the encoding of the parent resource" },
      { 2027, "Unknown modality" },
      { 2028, "Bad ordering of filters in a job" },
      { 2029, "Cannot convert the given JSON object to a Lua table" },
      { 2030, "Cannot create the Lua context" },
      { 2031, "Cannot execute a Lua command" },
      { 2032, "Arguments cannot be pushed after the Lua function is executed" },
      { 2033, "The Lua function does not give the expected number of outputs" },
      { 2034, "The Lua function is not a predicate (only true/false outputs allowed)" },
      { 2035, "The Lua function does not return a string" },
      { 2036, "Another plugin has already registered a custom storage area" },
      { 2037, "Another plugin has already registered a custom database back-end" },
      { 2038, "Plugin trying to call the database during its initialization" },
      { 2039, "Vantiro has been built without SSL support" },
      { 2040, "Unable to order the slices of the series" },
      { 2041, "No request handler factory for DICOM C-Find Modality SCP" },
      { 2042, "Cannot override the value of a tag that already exists" },
      { 2043, "No request handler factory for DICOM N-ACTION SCP (storage commitment)" },
      { 2044, "No request handler factory for DICOM C-GET SCP" },
      { 3000, "Unsupported media type" },
    };

    // A status needs a row here before its phrase can be asked for: 306 and 429 have none, so
    // EnumerationToString raises for them. Every status that ConvertErrorCodeToHttpStatus can
    // return is listed, 500 included, and a new one used there needs its row here too.
    constexpr Entry<int32_t, const char*> REASON_PHRASES[] = {
      { 100, "Continue" },
      { 101, "Switching Protocols" },
      { 102, "Processing" },
      { 200, "OK" },
      { 201, "Created" },
      { 202, "Accepted" },
      { 203, "Non-Authoritative Information" },
      { 204, "No Content" },
      { 205, "Reset Content" },
      { 206, "Partial Content" },
      { 207, "Multi-Status" },
      { 208, "Already Reported" },
      { 226, "IM Used" },
      { 300, "Multiple Choices" },
      { 301, "Moved Permanently" },
      { 302, "Found" },
      { 303, "See Other" },
      { 304, "Not Modified" },
      { 305, "Use Proxy" },
      { 307, "Temporary Redirect" },
      { 400, "Bad Request" },
      { 401, "Unauthorized" },
      { 402, "Payment Required" },
      { 403, "Forbidden" },
      { 404, "Not Found" },
      { 405, "Method Not Allowed" },
      { 406, "Not Acceptable" },
      { 407, "Proxy Authentication Required" },
      { 408, "Request Timeout" },
      { 409, "Conflict" },
      { 410, "Gone" },
      { 411, "Length Required" },
      { 412, "Precondition Failed" },
      { 413, "Request Entity Too Large" },
      { 414, "Request-URI Too Long" },
      { 415, "Unsupported Media Type" },
      { 416, "Requested Range Not Satisfiable" },
      { 417, "Expectation Failed" },
      { 422, "Unprocessable Entity" },
      { 423, "Locked" },
      { 424, "Failed Dependency" },
      { 426, "Upgrade Required" },
      { 500, "Internal Server Error" },
      { 501, "Not Implemented" },
      { 502, "Bad Gateway" },
      { 503, "Service Unavailable" },
      { 504, "Gateway Timeout" },
      { 505, "HTTP Version Not Supported" },
      { 506, "Variant Also Negotiates" },
      { 507, "Insufficient Storage" },
      { 509, "Bandwidth Limit Exceeded" },
      { 510, "Not Extended" },
    };

    // Error codes whose HTTP status is not 500 (see ConvertErrorCodeToHttpStatus).
    constexpr Entry<int32_t, int32_t> ERROR_STATUSES[] = {
      { 0, 200 },
      { 3, 400 },
      { 5, 400 },
      { 7, 404 },
      { 8, 400 },
      { 12, 400 },
      { 13, 404 },
      { 15, 400 },
      { 17, 404 },
      { 21, 404 },
      { 28, 400 },
      { 29, 401 },
      { 34, 406 },
      { 36, 503 },
      { 41, 416 },
      { 42, 503 },
      { 43, 409 },
      { 45, 403 },
      { 46, 409 },
      { 3000, 415 },
    };

    // A method without a row is shown as "?" instead of raising.
    constexpr Entry<int32_t, const char*> METHODS[] = {
      { HttpMethod_Get, "GET" },
      { HttpMethod_Post, "POST" },
      { HttpMethod_Delete, "DELETE" },
      { HttpMethod_Put, "PUT" },
    };

    // These are the singular names for output. StringToResourceType has its own list, which also
    // takes plurals and synonyms, so a new type has to be added to both.
    constexpr Entry<int32_t, const char*> RESOURCE_TYPES[] = {
      { ResourceType_Patient, "Patient" },
      { ResourceType_Study, "Study" },
      { ResourceType_Series, "Series" },
      { ResourceType_Instance, "Instance" },
    };

    // In an unsorted table the bisection could miss a key that is present, and a text or status
    // would silently change to the fallback. This turns such a mistake into a build error. A new
    // table that is searched with Find has to be added to the condition by hand.
    static_assert(IsSorted(LOG_LEVELS) && IsSorted(LOG_CATEGORIES) && IsSorted(ERROR_TEXTS) &&
                  IsSorted(REASON_PHRASES) && IsSorted(ERROR_STATUSES) && IsSorted(METHODS) &&
                  IsSorted(RESOURCE_TYPES), "the tables are searched by bisection");

    // The lookup for enumerations where a value without a row is an error of the caller. Functions
    // that prefer a fallback call Find themselves.
    template <typename Key, size_t N>
    const char* TextOrOutOfRange(const Entry<Key, const char*> (&table)[N], Key key)
    {
      // Find returns the address of the value, and the value is itself a pointer, hence the two
      // levels. Null means that there is no row, not that the text is null.
      const char* const* text = Find(table, key);
      if (text == nullptr)
      {
        throw VantiroException(ErrorCode_ParameterOutOfRange);
      }
      return *text;
    }
  }


  namespace Logging
  {
    const char* EnumerationToString(LogLevel level)
    {
      return TextOrOutOfRange(LOG_LEVELS, static_cast<int32_t>(level));
    }


    const char* GetCategoryName(LogCategory category)
    {
      return TextOrOutOfRange(LOG_CATEGORIES, static_cast<uint32_t>(category));
    }
  }


  // Does not raise for an unlisted code, so describing an error cannot itself fail with another
  // one. For example 17 gives "Unknown resource", 2045 gives "Unknown error code" and 1000000
  // gives the plugin text.
  const char* EnumerationToString(ErrorCode code)
  {
    const char* const* text = Find(ERROR_TEXTS, static_cast<int32_t>(code));
    if (text != nullptr)
    {
      return *text;
    }
    else if (static_cast<int32_t>(code) > 999999)
    {
      // The limit itself is excluded: 999999 is still an unknown code, and the codes counted as a
      // plugin's own begin at 1000000.
      return "Error encountered within some plugin";
    }
    else
    {
      return "Unknown error code";
    }
  }


  const char* EnumerationToString(HttpStatus status)
  {
    return TextOrOutOfRange(REASON_PHRASES, static_cast<int32_t>(status));
  }


  const char* EnumerationToString(HttpMethod method)
  {
    const char* const* text = Find(METHODS, static_cast<int32_t>(method));
    return text == nullptr ? "?" : *text;
  }


  const char* EnumerationToString(ResourceType type)
  {
    return TextOrOutOfRange(RESOURCE_TYPES, static_cast<int32_t>(type));
  }


  // Looks for an exact row first, then for the range below, and falls back to 500. Thus 45 gives
  // 403, 2022 gives 400 through the range, and 2026, -1 or a plugin's own code gives 500. An error
  // that the client should not see as a server failure therefore needs a row in ERROR_STATUSES.
  HttpStatus ConvertErrorCodeToHttpStatus(ErrorCode code)
  {
    const int32_t value = static_cast<int32_t>(code);
    const int32_t* status = Find(ERROR_STATUSES, value);
    if (status != nullptr)
    {
      return static_cast<HttpStatus>(*status);
    }
    else if (value >= 2019 && value <= 2025)
    {
      // Seven consecutive codes, both ends included, about the content given for a new DICOM
      // instance. Since the table is consulted first, a row there for one of them would override
      // this answer.
      return HttpStatus_400_BadRequest;
    }
    else
    {
      return HttpStatus_500_InternalServerError;
    }
  }


  // Accepts singular and plural names in any letter case, and "image" as another word for an
  // instance. The whole text must match: an empty string or one with a leading space raises
  // ParameterOutOfRange.
  ResourceType StringToResourceType(const char* text)
  {
    // Keys are in upper case because the input is converted before the comparison. They are
    // pointers, which Find would order by address and not by spelling, so this list is scanned
    // from the start and its rows may be in any order.
    static const Entry<const char*, ResourceType> NAMES[] = {
      { "PATIENT", ResourceType_Patient }, { "PATIENTS", ResourceType_Patient },
      { "STUDY", ResourceType_Study }, { "STUDIES", ResourceType_Study },
      { "SERIES", ResourceType_Series },
      { "INSTANCE", ResourceType_Instance }, { "INSTANCES", ResourceType_Instance },
      { "IMAGE", ResourceType_Instance }, { "IMAGES", ResourceType_Instance },
    };

    // Checked before the string is built, since constructing a std::string from a null pointer is
    // undefined behaviour.
    if (text == nullptr)
    {
      throw VantiroException(ErrorCode_NullPointer);
    }

    std::string s(text);
    // Only the copy is converted; the message below quotes the text as the caller wrote it.
    // "Studies" becomes "STUDIES" and matches the fourth row.
    Toolbox::ToUpperCase(s);
    for (const auto& name : NAMES)
    {
      // With a std::string on the left, this compares characters, not addresses.
      if (s == name.key)
      {
        return name.value;
      }
    }

    throw VantiroException(ErrorCode_ParameterOutOfRange,
                           std::string("Invalid resource type '") + text + "'", true);
  }


  // Goes one level down: patient, study, series, instance. An instance has no child and raises, so
  // a loop that walks down must stop at the instance before calling this again.
  ResourceType GetChildResourceType(ResourceType type)
  {
    switch (type)
    {
      case ResourceType_Patient:
        return ResourceType_Study;

      case ResourceType_Study:
        return ResourceType_Series;

      case ResourceType_Series:
        return ResourceType_Instance;

      // Takes the instance level as well as values outside the enumeration, for example from a
      // cast integer.
      default:
        throw VantiroException(ErrorCode_ParameterOutOfRange);
    }
  }


  // The inverse of GetChildResourceType: from a series it gives the study, whose child type is the
  // series again. A patient has no parent and raises, so a walk upwards must end there.
  ResourceType GetParentResourceType(ResourceType type)
  {
    switch (type)
    {
      case ResourceType_Study:
        return ResourceType_Patient;

      case ResourceType_Series:
        return ResourceType_Study;

      case ResourceType_Instance:
        return ResourceType_Series;

      // A new level would have to be added to both switches, or one direction would raise here
      // while the other works.
      default:
        throw VantiroException(ErrorCode_ParameterOutOfRange);
    }
  }
}
