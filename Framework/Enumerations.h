/**
 * Enumerations shared by the framework and the plug-in, with their text forms.
 *
 * ErrorCode uses the numbering of the host's plug-in error codes, so a code
 * that a host service returns can be rethrown unchanged. All functions are
 * pure and may be called from any thread.
 */
#pragma once

#include <cstdint>
#include <string>

namespace Vantiro
{
  enum ErrorCode : int32_t
  {
    ErrorCode_InternalError = -1,
    ErrorCode_Success = 0,
    ErrorCode_PluginError = 1,
    ErrorCode_NotImplemented = 2,
    ErrorCode_ParameterOutOfRange = 3,
    ErrorCode_NotEnoughMemory = 4,
    ErrorCode_BadParameterType = 5,
    ErrorCode_BadSequenceOfCalls = 6,
    ErrorCode_InexistentItem = 7,
    ErrorCode_BadRequest = 8,
    ErrorCode_NetworkProtocol = 9,
    ErrorCode_InexistentFile = 13,
    ErrorCode_BadFileFormat = 15,
    ErrorCode_Timeout = 16,
    ErrorCode_UnknownResource = 17,
    ErrorCode_BadJson = 28,
    ErrorCode_BadCredentials = 29,
    ErrorCode_NullPointer = 35,
    ErrorCode_ForbiddenAccess = 45,
    ErrorCode_DuplicateResource = 46
    // Every other number that the host may return is a valid ErrorCode too
    // (see EnumerationToString); they pass through unchanged.
  };

  /** HTTP status numbers, as they are (200, 404, ...). -1 means none yet. */
  enum HttpStatus : int32_t
  {
    HttpStatus_None = -1,
    HttpStatus_200_Ok = 200,
    HttpStatus_204_NoContent = 204,
    HttpStatus_400_BadRequest = 400,
    HttpStatus_401_Unauthorized = 401,
    HttpStatus_403_Forbidden = 403,
    HttpStatus_404_NotFound = 404,
    HttpStatus_405_MethodNotAllowed = 405,
    HttpStatus_500_InternalServerError = 500
  };

  enum HttpMethod : int32_t
  {
    HttpMethod_Get = 0,
    HttpMethod_Post = 1,
    HttpMethod_Delete = 2,
    HttpMethod_Put = 3
  };

  enum ResourceType : int32_t
  {
    ResourceType_Patient = 1,
    ResourceType_Study = 2,
    ResourceType_Series = 3,
    ResourceType_Instance = 4
  };

  namespace Logging
  {
    enum LogLevel : int32_t
    {
      LogLevel_ERROR = 0,
      LogLevel_WARNING = 1,
      LogLevel_INFO = 2,
      LogLevel_TRACE = 3
    };

    enum LogCategory : uint32_t
    {
      LogCategory_GENERIC = (1 << 0),
      LogCategory_PLUGINS = (1 << 1),
      LogCategory_HTTP = (1 << 2),
      LogCategory_SQLITE = (1 << 3),
      LogCategory_DICOM = (1 << 4),
      LogCategory_JOBS = (1 << 5),
      LogCategory_LUA = (1 << 6)
    };

    /** "ERROR", "WARNING", "INFO", "TRACE"; other values raise ParameterOutOfRange. */
    const char* EnumerationToString(LogLevel level);

    /** "generic", "plugins", "http", ...; other values raise ParameterOutOfRange. */
    const char* GetCategoryName(LogCategory category);
  }

  /** Text of an error code; unknown codes give "Error encountered within some plugin" (> 999999) or "Unknown error code". */
  const char* EnumerationToString(ErrorCode code);

  /** Standard reason phrase; a status without one raises ParameterOutOfRange. */
  const char* EnumerationToString(HttpStatus status);

  /** "GET", "POST", "DELETE", "PUT"; anything else gives "?". */
  const char* EnumerationToString(HttpMethod method);

  /** "Patient", "Study", "Series", "Instance"; anything else raises ParameterOutOfRange. */
  const char* EnumerationToString(ResourceType type);

  HttpStatus ConvertErrorCodeToHttpStatus(ErrorCode code);

  /** Case-insensitive: "Patient(s)", "Study"/"Studies", "Series", "Instance(s)"/"Image(s)". */
  ResourceType StringToResourceType(const char* text);

  /** patient -> study -> series -> instance; instance and invalid values raise ParameterOutOfRange. */
  ResourceType GetChildResourceType(ResourceType type);

  /** instance -> series -> study -> patient; patient and invalid values raise ParameterOutOfRange. */
  ResourceType GetParentResourceType(ResourceType type);
}
