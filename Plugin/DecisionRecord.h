/**
 * What one decision of the filter, or one call of a token or search route,
 * leaves in the decision log: when, which request, from where, who asked,
 * what it touched, the outcome and why, and its flat form. The filter and
 * the routes write the flat form through AuditTrail while they decide, in
 * place in the decision log's queue (a fixed FlatHeader, then items of fixed
 * size where they can be: a level as its number, texts that outlive the log's
 * writer - literals and the permission rules' texts - as their address, the
 * other texts copied); the log's writer thread reads it back into a record
 * (ReadFlat) and turns that into one JSON line (escaping, time and URI
 * formatting happen there, not on the deciding thread). A whole record can be
 * written flat too (WriteFlatItems). A record never holds a token value or a
 * password: the GET arguments that carry tokens are not kept, and users are
 * named by their profile's name only.
 *
 * Its texts keep their memory when the record is cleared, so that a record
 * reused from one line to the next fills without allocating.
 *
 * A plain value, used by one thread at a time.
 */
#pragma once

#include "AccessLevel.h"

#include "../PluginWrapper/VantiroPluginInterface.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace VantiroPlugins
{
  /** The step that decided; its text is a label of the metrics and the "reason" of the log. */
  enum DecisionReason
  {
    DecisionReason_None,                 // no step decided (nothing was configured to decide)
    DecisionReason_DotSegment,           // refused: a "." or ".." segment in the path
    DecisionReason_UncheckedPath,        // served: unchecked resource or folder
    DecisionReason_ConflictingArgument,  // refused: a GET argument given twice with different values
    DecisionReason_InconsistentHierarchy,// refused: a series or instance outside the study it names
    DecisionReason_NoRule,               // no permission rule matches the method and URI
    DecisionReason_AnonymousPermission,  // the anonymous user's permissions were tested
    DecisionReason_UserPermission,       // the users' permissions were tested (no label test to make)
    DecisionReason_Labels,               // a label test decided (or labels "*")
    DecisionReason_ListOfResources,      // refused: a bare list for a label-restricted user
    DecisionReason_BodyAddressedRoute,   // refused: its resources are in the body, the labels cannot judge them
    DecisionReason_ResourceTokens,       // the resource-token answers decided
    DecisionReason_UnparsedUri,          // refused: the URI names no resource to check tokens against
    DecisionReason_Error,                // refused: an error during the decision
    DecisionReason_Count
  };

  /** "none", "dot_segment", "unchecked_path", ... */
  const char* DecisionReasonToString(DecisionReason reason);

  struct DecisionRecord
  {
    /** Texts held one after the other in one buffer; clear() keeps the buffer. */
    class TextList
    {
    private:
      std::string buffer_;
      std::vector<size_t> ends_;

    public:
      void clear() { buffer_.clear(); ends_.clear(); }
      size_t size() const { return ends_.size(); }
      bool empty() const { return ends_.empty(); }

      void push_back(std::string_view text) { Append(text, std::string_view()); }

      /** One more text, made of text then suffix. */
      void Append(std::string_view text, std::string_view suffix);

      std::string_view operator[](size_t index) const;

      size_t GetCapacity() const { return buffer_.capacity() + ends_.capacity() * sizeof(size_t); }

      /** The bytes of all the texts. */
      size_t GetTextSize() const { return buffer_.size(); }
    };

    struct Resource
    {
      std::string level;       // "patient" ... "system", or as a token-creation request names it
      std::string vantiroId;   // at the system level, the path
      std::string dicomUid;
    };

    /** Resources; clear() keeps the items and their texts' memory for the next ones. */
    class ResourceList
    {
    private:
      std::vector<Resource> items_;
      size_t size_ = 0;

    public:
      void clear() { size_ = 0; }
      size_t size() const { return size_; }
      bool empty() const { return size_ == 0; }
      const Resource& operator[](size_t index) const { return items_[index]; }

      /** A new last item, to be filled (its texts hold those of an earlier use). */
      Resource& Add();

      size_t GetCapacity() const;
    };

    std::chrono::system_clock::time_point time;
    uint64_t number = 0;                   // 0: the log gives the next one
    uint64_t sameNumberAs = 0;             // a ticket of DecisionLog::Submit: the number of that line
    bool isRoute = false;                  // a call of a route rather than a decision of the filter
    VantiroPluginHttpMethod method = VantiroPluginHttpMethod_Get;
    std::string uri;                       // the path, as the host passes it
    TextList arguments;                    // the GET arguments that carry no token: name, value, name...
    std::string client;                    // as the host passes it; empty when unknown

    bool tokensLookedAt = false;
    bool hasTokens = false;
    bool hasUser = false;
    std::string user;                      // the name of the first profile found

    ResourceList resources;

    bool hasRule = false;
    std::string rulePattern;
    std::string rulePermissions;           // joined with "|"

    TextList steps;                        // the tests made, in order, with their outcome
    DecisionReason reason = DecisionReason_None;
    const char* decision = "";             // "granted", "refused"; for routes "answered", "refused", "failed"
    std::string error;                     // the error text, when an error decided

    /** Back to a fresh record, keeping the memory of its texts and lists for the next one. */
    void Clear();

    /** The bytes that its texts and lists hold allocated. */
    size_t GetCapacity() const;

    /** "anonymous", "resource token" or the user's name; null when the tokens were not looked at. */
    Json::Value GetWho() const;

    /** The record as one line of compact JSON, members in a fixed order ("time" first),
     *  with its line end. Bytes that are not UTF-8 become U+FFFD. The "uri" is the path
     *  followed by the kept GET arguments, percent-encoded. */
    void AppendJsonLine(std::string& target) const;

    /** The most bytes that the line can take. */
    size_t GetJsonLineBound() const;

    /** Writes the line at out, which has GetJsonLineBound() bytes; returns its end. */
    char* WriteJsonLine(char* out) const;

    /** The fixed part of the flat copy; its items follow it, each a FlatTag byte and what
     *  the tag says (a text is a 32-bit length, then the bytes; an address is that of a text
     *  that outlives the writer's reading). "decision" is kept as its pointer: a static text. */
    struct FlatHeader
    {
      int64_t time;                 // system clock ticks
      uint64_t number;
      uint64_t sameNumberAs;
      const char* decision;
      uint32_t method;
      uint32_t reason;
      uint32_t flags;               // FlatFlag_...
      uint32_t unused;
    };

    enum FlatFlag
    {
      FlatFlag_Route = 1,
      FlatFlag_TokensLookedAt = 2,
      FlatFlag_HasTokens = 4,
      FlatFlag_HasUser = 8
    };

    /** Items of the flat copy, in the order in which they came: a later user, rule or error
     *  replaces an earlier one; ClearResources forgets the resources before it. */
    enum FlatTag : uint8_t
    {
      FlatTag_Uri = 1,           // one text
      FlatTag_Argument,          // name, value
      FlatTag_Client,            // one text
      FlatTag_User,              // one text
      FlatTag_ClearResources,    // no text
      FlatTag_Resource,          // level, Vantiro identifier, DICOM UID
      FlatTag_Rule,              // pattern, permissions
      FlatTag_Step,              // one text
      FlatTag_Error,             // one text
      FlatTag_RuleTexts,         // the addresses of the pattern and of the permissions (const std::string*)
      FlatTag_StepWithSuffix,    // the address of a literal (const char*), then one text: the step is the text then the literal
      FlatTag_LevelResource      // one byte (AccessLevel), the Vantiro identifier, then (but at the system level) the DICOM UID
    };

    /** The bytes of one text of the flat copy. */
    static size_t GetFlatTextSize(size_t size) { return sizeof(uint32_t) + size; }

    /** One text of the flat copy, made of text then suffix; returns its end. */
    static char* PutFlatText(char* out, std::string_view text, std::string_view suffix = std::string_view());

    /** One text of the flat copy (GetFlatTextSize(size) bytes); returns its end. */
    static char* PutFlatText(char* out, const char* text, size_t size)
    {
      const uint32_t length = static_cast<uint32_t>(size);
      std::memcpy(out, &length, sizeof(length));
      out += sizeof(length);
      CopyBytes(out, text, size);
      return out + size;
    }

    /** size bytes from text to out; a short text (most of them) is copied without a call, as
     *  two pieces of a fixed size that may overlap. text may be null when size is 0. */
    static void CopyBytes(char* out, const char* text, size_t size)
    {
      if (size > 32)
      {
        std::memcpy(out, text, size);
      }
      else if (size >= 16)
      {
        CopyTwo<16>(out, text, size);
      }
      else if (size >= 8)
      {
        CopyTwo<8>(out, text, size);
      }
      else if (size >= 4)
      {
        CopyTwo<4>(out, text, size);
      }
      else if (size >= 2)
      {
        CopyTwo<2>(out, text, size);
      }
      else if (size == 1)
      {
        *out = *text;
      }
    }

    /** The first and the last N bytes (N <= size <= 2 N). */
    template <size_t N>
    static void CopyTwo(char* out, const char* text, size_t size)
    {
      struct Piece
      {
        char bytes[N];
      };
      Piece first;
      Piece last;
      std::memcpy(&first, text, N);
      std::memcpy(&last, text + size - N, N);
      std::memcpy(out, &first, N);
      std::memcpy(out + size - N, &last, N);
    }

    /** An address in the flat copy (sizeof(void*) bytes); returns its end. */
    static char* PutFlatAddress(char* out, const void* address)
    {
      std::memcpy(out, &address, sizeof(address));
      return out + sizeof(address);
    }

    FlatHeader GetFlatHeader() const;

    /** The bytes of the items of the flat copy. */
    size_t GetFlatItemsSize() const;

    /** Writes them at out (GetFlatItemsSize() bytes); returns their end. */
    char* WriteFlatItems(char* out) const;

    /** Becomes the record of a flat copy of size bytes (its memory kept for its texts); a level
     *  that is none raises ParameterOutOfRange. */
    void ReadFlat(const char* data, size_t size);

    /** text as a JSON string (quotes included); bytes that are not UTF-8 become U+FFFD. */
    static void AppendJsonString(std::string& target, std::string_view text);

    /** UTC, "2026-01-31T12:34:56.789Z". */
    static std::string FormatTime(std::chrono::system_clock::time_point time);

    /** The same, appended. */
    static void AppendTime(std::string& target, std::chrono::system_clock::time_point time);
  };
}
