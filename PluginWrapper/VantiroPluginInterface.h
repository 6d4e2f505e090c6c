/**
 * The C interface between the Vantiro server (the host) and a plug-in.
 *
 * The host loads the plug-in as a shared library and calls its four exported
 * functions. The plug-in reaches the host only through the context record that
 * it receives at initialisation: every host facility is a numbered service
 * invoked with a pointer to a parameter record. The host reaches the plug-in
 * only through the callbacks that the plug-in registers.
 *
 * Texts are NUL-terminated. Texts and buffers that the host hands out are
 * released with the context's Free. Callbacks arrive on host threads, several
 * at once. Nothing here may throw: it is plain C.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#  define VANTIRO_PLUGINS_API __attribute__((visibility("default")))
#else
#  define VANTIRO_PLUGINS_API
#endif

/** Result of a host service or a callback; 0 is success. Same numbering as Vantiro::ErrorCode. */
typedef int32_t VantiroPluginErrorCode;

enum
{
  VantiroPluginErrorCode_InternalError = -1,
  VantiroPluginErrorCode_Success = 0,
  VantiroPluginErrorCode_Plugin = 1,
  VantiroPluginErrorCode_ParameterOutOfRange = 3,
  VantiroPluginErrorCode_InexistentItem = 7,
  VantiroPluginErrorCode_BadRequest = 8,
  VantiroPluginErrorCode_UnknownResource = 17,
  VantiroPluginErrorCode_UnknownPluginService = 26,
  VantiroPluginErrorCode_ForbiddenAccess = 45
};

typedef enum
{
  VantiroPluginHttpMethod_Get = 1,
  VantiroPluginHttpMethod_Post = 2,
  VantiroPluginHttpMethod_Put = 3,
  VantiroPluginHttpMethod_Delete = 4,
  VantiroPluginHttpMethod_INTERNAL = 0x7fffffff
} VantiroPluginHttpMethod;

typedef enum
{
  VantiroPluginResourceType_Patient = 0,
  VantiroPluginResourceType_Study = 1,
  VantiroPluginResourceType_Series = 2,
  VantiroPluginResourceType_Instance = 3,
  VantiroPluginResourceType_None = 4,
  VantiroPluginResourceType_INTERNAL = 0x7fffffff
} VantiroPluginResourceType;

typedef enum
{
  VantiroPluginChangeType_CompletedSeries = 0,
  VantiroPluginChangeType_Deleted = 1,
  VantiroPluginChangeType_NewChildInstance = 2,
  VantiroPluginChangeType_NewInstance = 3,
  VantiroPluginChangeType_NewPatient = 4,
  VantiroPluginChangeType_NewSeries = 5,
  VantiroPluginChangeType_NewStudy = 6,
  VantiroPluginChangeType_StablePatient = 7,
  VantiroPluginChangeType_StableSeries = 8,
  VantiroPluginChangeType_StableStudy = 9,
  VantiroPluginChangeType_UpdatedAttachment = 10,
  VantiroPluginChangeType_UpdatedMetadata = 11,
  VantiroPluginChangeType_INTERNAL = 0x7fffffff
} VantiroPluginChangeType;

/** Numbers of the host services that the plug-in invokes. */
typedef enum
{
  HostService_LogInfo = 1,
  HostService_LogWarning = 2,
  HostService_LogError = 3,
  HostService_SetPluginProperty = 7,
  HostService_GetConfiguration = 13,
  HostService_LogMessage = 45,

  HostService_RegisterChangeCallback = 1003,
  HostService_RegisterRestCallback = 1004,
  HostService_RegisterRequestFilter = 1010,

  HostService_AnswerBuffer = 2000,
  HostService_SendHttpStatusCode = 2003,
  HostService_SendMethodNotAllowed = 2005,
  HostService_SendHttpStatus = 2010,
  HostService_SetHttpErrorDetails = 2013,

  HostService_RestApiGet = 3001,
  HostService_RestApiPost = 3002,
  HostService_LookupPatient = 3005,
  HostService_LookupStudy = 3006,
  HostService_LookupSeries = 3007,
  HostService_LookupInstance = 3008,

  HostService_INTERNAL = 0x7fffffff
} VantiroPluginService;

/** Property numbers of HostService_SetPluginProperty. */
enum
{
  VantiroPluginProperty_Description = 1
};

struct _VantiroPluginContext_t;

typedef struct _VantiroPluginContext_t
{
  void* hostData;              /* reserved to the host */
  const char* vantiroVersion;  /* "mainline" or major.minor.revision */
  void (*Free)(void* buffer);
  VantiroPluginErrorCode (*InvokeService)(struct _VantiroPluginContext_t* context,
                                          VantiroPluginService service,
                                          const void* params);
} VantiroPluginContext;

/** Opaque handle of the answer of one REST request. */
typedef struct _VantiroPluginRestOutput_t VantiroPluginRestOutput;

/** A buffer that the host allocates; released with Free. */
typedef struct
{
  void* data;
  uint32_t size;
} VantiroPluginMemoryBuffer;

/** The request that the host passes to a REST callback. */
typedef struct
{
  VantiroPluginHttpMethod method;
  uint32_t groupsCount;
  const char* const* groups;
  uint32_t getCount;
  const char* const* getKeys;
  const char* const* getValues;
  const void* body;
  uint32_t bodySize;
  uint32_t headersCount;
  const char* const* headersKeys;
  const char* const* headersValues;
} VantiroPluginHttpRequest;

typedef VantiroPluginErrorCode (*VantiroPluginRestCallback)(VantiroPluginRestOutput* output,
                                                           const char* url,
                                                           const VantiroPluginHttpRequest* request);

typedef VantiroPluginErrorCode (*VantiroPluginOnChangeCallback)(VantiroPluginChangeType changeType,
                                                               VantiroPluginResourceType resourceType,
                                                               const char* resourceId);

/** Returns 1 to serve the request, 0 to refuse it. */
typedef int32_t (*VantiroPluginIncomingHttpRequestFilter)(VantiroPluginHttpMethod method,
                                                          const char* uri,
                                                          const char* ip,
                                                          uint32_t headersCount,
                                                          const char* const* headersKeys,
                                                          const char* const* headersValues,
                                                          uint32_t getArgumentsCount,
                                                          const char* const* getArgumentsKeys,
                                                          const char* const* getArgumentsValues);

/* Parameter records of the services, fields in the order the host reads them. */

/* HostService_LogInfo, HostService_LogWarning, HostService_LogError: params is the message (const char*). */

typedef struct
{
  const char* plugin;
  int32_t property;
  const char* value;
} VantiroPluginSetPluginProperty;

/* HostService_GetConfiguration and HostService_Lookup*: the host writes a text it allocated into *result. */
typedef struct
{
  char** result;
  const char* argument;
} VantiroPluginRetrieveDynamicString;

typedef struct
{
  const char* message;
  const char* plugin;
  const char* file;
  uint32_t line;
  uint32_t category;
  uint32_t level;
} VantiroPluginLogMessage;

typedef struct
{
  VantiroPluginOnChangeCallback callback;
} VantiroPluginOnChangeCallbackParams;

typedef struct
{
  const char* pathRegularExpression;
  VantiroPluginRestCallback callback;
} VantiroPluginRestCallbackParams;

typedef struct
{
  VantiroPluginIncomingHttpRequestFilter callback;
} VantiroPluginIncomingHttpRequestFilterParams;

typedef struct
{
  VantiroPluginRestOutput* output;
  const void* answer;
  uint32_t answerSize;
  const char* mimeType;
} VantiroPluginAnswerBuffer;

typedef struct
{
  VantiroPluginRestOutput* output;
  uint16_t status;
} VantiroPluginSendHttpStatusCode;

typedef struct
{
  VantiroPluginRestOutput* output;
  const char* allowedMethods;
} VantiroPluginSendMethodNotAllowed;

typedef struct
{
  VantiroPluginRestOutput* output;
  uint16_t status;
  const void* body;
  uint32_t bodySize;
} VantiroPluginSendHttpStatus;

typedef struct
{
  VantiroPluginRestOutput* output;
  const char* details;
  uint8_t log;
} VantiroPluginSetHttpErrorDetails;

typedef struct
{
  VantiroPluginMemoryBuffer* target;
  const char* uri;
} VantiroPluginRestApiGet;

typedef struct
{
  VantiroPluginMemoryBuffer* target;
  const char* uri;
  const void* body;
  uint32_t bodySize;
} VantiroPluginRestApiPost;

/* The four entry points that the plug-in exports. */
VANTIRO_PLUGINS_API int32_t VantiroPluginInitialize(VantiroPluginContext* context);
VANTIRO_PLUGINS_API void VantiroPluginFinalize(void);
VANTIRO_PLUGINS_API const char* VantiroPluginGetName(void);
VANTIRO_PLUGINS_API const char* VantiroPluginGetVersion(void);

#ifdef __cplusplus
}
#endif
