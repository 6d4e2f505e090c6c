/**
 * The checks of text that comes from outside (a client's request, a web
 * service's answer, a configured URL) before it steers a path, a route, a
 * header or an exchange. Each check is written once here; all are pure and
 * may be called from any thread.
 */
#pragma once

#include <string>

namespace Vantiro
{
  class InputChecks
  {
  public:
    /** When uri holds empty path segments ("//"), writes it to target with each run of slashes as one
     *  slash (as a router that drops empty segments sees it) and returns true; else false, target untouched. */
    static bool CollapseEmptySegments(std::string& target, const char* uri);

    /** Whether the path holds a "." or ".." segment, its dots possibly written "%2e" and its
     *  separators "\", "%2f" or "%5c" (any case). A host that normalises such a path serves another
     *  route than the one the path seems to name. DICOM UIDs, "app.js", "..hidden" and "..." pass. */
    static bool HasDotSegment(const std::string& uri);

    /** A host identifier as the host writes them: lower-case hexadecimal digits and "-", not empty. */
    static bool IsHostIdentifier(const std::string& id);

    /** Text that may become one segment of a host REST path: not empty, not "." or "..", without
     *  separators, query, fragment or escape characters, blanks or control characters. */
    static bool IsSafePathSegment(const std::string& segment);

    /** One plain path segment of unreserved characters (letters, digits, "-", "_", ".", "~"), not
     *  empty, not "." or "..": nothing in it can lead a URL elsewhere. */
    static bool IsUnreservedPathSegment(const std::string& text);

    /** Whether the text holds a CR or LF (it would end an HTTP header line). */
    static bool HasLineBreak(const std::string& text);

    /** Whether the URL begins with "http://" or "https://" (as written, in lower case). */
    static bool IsHttpUrl(const std::string& url);

    /** Whether the URL begins with "https://" (as written, in lower case). */
    static bool IsHttpsUrl(const std::string& url);

    /** Whether the URL goes over plain http:// (any case) to a host other than this machine's
     *  loopback ("localhost", 127.0.0.0/8, [::1]): what is sent there travels in clear over a
     *  network. */
    static bool IsCleartextToAnotherMachine(const std::string& url);
  };
}
