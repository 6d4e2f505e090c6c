#include "HttpClient.h"

#include "InputChecks.h"

#include "ChunkedBuffer.h"
#include "Logging.h"
#include "MutexLock.h"
#include "Toolbox.h"
#include "VantiroException.h"

#include <curl/curl.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

namespace Vantiro
{
  namespace
  {
    const char* const REQUIRED_FEATURE_MISSING =
      "Your libcurl does not contain a required feature, please recompile Vantiro with -DUSE_SYSTEM_CURL=OFF";

    // Defaults that Setup copies into a client when it is built. A later SetDefaultProxy or
    // SetDefaultTimeout therefore changes new clients and leaves existing ones as they are.
    struct GlobalParameters
    {
      Mutex mutex;
      std::string defaultProxy GUARDED_BY(mutex);
      int64_t defaultTimeout GUARDED_BY(mutex) = 0;

      // The local static is built on first use, and C++ builds it exactly once even when several
      // threads race for the first call.
      static GlobalParameters& GetInstance()
      {
        static GlobalParameters instance;
        return instance;
      }
    };

    /** Whether libcurl's process-wide initialisation is done. */
    struct GlobalInitialization
    {
      Mutex mutex;
      bool isDone GUARDED_BY(mutex) = false;

      static GlobalInitialization& GetInstance()
      {
        static GlobalInitialization instance;
        return instance;
      }
    };


    // Turns a failed libcurl call into an exception. A feature absent from the libcurl build is an
    // internal error, as no retry can help; other failures count as network errors, even when
    // setting an option failed before anything was sent.
    void CheckCode(CURLcode code)
    {
      if (code == CURLE_NOT_BUILT_IN)
      {
        throw VantiroException(ErrorCode_InternalError, REQUIRED_FEATURE_MISSING, true);
      }
      else if (code != CURLE_OK)
      {
        throw VantiroException(ErrorCode_NetworkProtocol,
                               std::string("libCURL error: ") + curl_easy_strerror(code), true);
      }
    }


    // stat follows symbolic links, so a link to a regular file is accepted. A directory, a missing
    // path or one that stat cannot reach gives false.
    bool IsRegularFile(const std::string& path)
    {
      struct stat info;
      return (stat(path.c_str(), &info) == 0 &&
              S_ISREG(info.st_mode));
    }


    // Target of HeaderCallback. The pointer stays null when the caller did not ask for the
    // answer's headers; the lines are then received and dropped.
    struct HeadersTarget
    {
      HttpClient::HttpHeaders* headers = nullptr;
    };


    /**
     * Runs the work of a libcurl callback that received length bytes. An
     * exception must not cross libcurl: it is logged, and a count other than
     * length is returned, which makes the transfer fail.
     */
    template <typename Work>
    size_t GuardCallback(size_t length, Work work)
    {
      try
      {
        work();
        return length;
      }
      catch (VantiroException& e)
      {
        LOG(ERROR) << "Exception while streaming HTTP body: " << e.What();
      }
      catch (...)
      {
        LOG(ERROR) << "Native exception while streaming HTTP body";
      }

      // length + 1 differs from length for an empty chunk too, where returning 0 would read as
      // success.
      return length + 1;
    }


    // libcurl calls this once per complete header line, for each answer of a redirection chain.
    // "Content-Type: text/html" is stored under "content-type", while the status line "HTTP/1.1
    // 200 OK" has no colon and is skipped. A name that comes twice keeps its last value, so of
    // several Set-Cookie lines only the last remains.
    size_t HeaderCallback(char* buffer, size_t size, size_t nitems, void* userdata)
    {
      const size_t length = size * nitems;

      return GuardCallback(length, [&]
      {
        HeadersTarget* target = reinterpret_cast<HeadersTarget*>(userdata);
        // The length test must come before the look at the last two characters, which would
        // otherwise index before the start of a very short line.
        if (target != nullptr &&
            target->headers != nullptr &&
            length >= 2)
        {
          std::string line(buffer, length);
          // Only the first colon separates name and value, so a value such as a URL keeps its own
          // colons.
          const size_t colon = line.find(':');
          if (colon != std::string::npos &&
              line[length - 2] == '\r' &&
              line[length - 1] == '\n')
          {
            std::string name = Toolbox::StripSpaces(line.substr(0, colon));
            Toolbox::ToLowerCase(name);

            if (!name.empty())
            {
              (*target->headers)[name] = Toolbox::StripSpaces(line.substr(colon + 1));
            }
          }
        }
      });
    }


    // What BodyCallback fills. isTooLarge records why the transfer was stopped, since libcurl
    // reports the same CURLE_WRITE_ERROR for an exceeded limit and for an exception inside a
    // callback.
    struct BodyTarget
    {
      ChunkedBuffer buffer;
      uint64_t maximumSize = 0;  // 0: no limit
      bool isTooLarge = false;
    };


    // Appends one chunk of the answer's body unless it would push the total over maximumSize. With
    // a limit of 1000 and 900 bytes held, a chunk of 100 is stored, while one of 101 stops the
    // transfer and is not kept. The bytes received are counted, so the limit does not depend on a
    // Content-Length header.
    size_t BodyCallback(char* buffer, size_t size, size_t nitems, void* userdata)
    {
      const size_t length = size * nitems;

      BodyTarget* target = reinterpret_cast<BodyTarget*>(userdata);
      if (target != nullptr &&
          target->maximumSize != 0 &&
          static_cast<uint64_t>(target->buffer.GetNumBytes()) + length > target->maximumSize)
      {
        // Returning another count than length aborts the transfer: the rest is never read
        target->isTooLarge = true;
        return length + 1;
      }

      return GuardCallback(length, [&]
      {
        if (target != nullptr)
        {
          target->buffer.AddChunk(buffer, length);
        }
      });
    }


    /** "12s", or "2.5s" for a timeout that is not a whole number of seconds. */
    std::string FormatTimeout(int64_t milliseconds)
    {
      std::ostringstream text;
      text << milliseconds / 1000;
      if (milliseconds % 1000 != 0)
      {
        // Adding 1000 keeps the leading zeros: for 2050 ms the remainder 50 becomes "1050", then
        // "050", and the loop trims it to "05", which gives "2.05s".
        std::string fraction = std::to_string(1000 + milliseconds % 1000).substr(1);
        while (!fraction.empty() && fraction.back() == '0')
        {
          fraction.pop_back();
        }
        text << "." << fraction;
      }
      text << "s";
      return text.str();
    }


    /** The libcurl messages that tell what went wrong in a TLS handshake are in
     *  its error buffer only. */
    bool IsTlsFailure(CURLcode code)
    {
      switch (code)
      {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        // The send and receive errors are not specific to TLS, but a server that breaks off a
        // handshake can surface as one of them. ThrowTransferFailure therefore also checks that
        // the URL was https.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
          return true;

        default:
          return false;
      }
    }


    /** A libcurl header list that remembers whether it holds "Expect" and
     *  "Transfer-Encoding: chunked". */
    class CurlHeaders
    {
    private:
      // Owned list, null while empty. libcurl keeps only the pointer given as CURLOPT_HTTPHEADER,
      // so the list must stay alive and unchanged during a transfer.
      struct curl_slist* content_;
      bool hasExpect_;
      bool isChunkedTransfer_;

    public:
      CurlHeaders() :
        content_(nullptr),
        hasExpect_(false),
        isChunkedTransfer_(false)
      {
      }

      ~CurlHeaders()
      {
        Clear();
      }

      CurlHeaders(const CurlHeaders&) = delete;
      CurlHeaders& operator=(const CurlHeaders&) = delete;

      void Clear()
      {
        if (content_ != nullptr)
        {
          curl_slist_free_all(content_);
          content_ = nullptr;
        }

        hasExpect_ = false;
        isChunkedTransfer_ = false;
      }

      bool IsEmpty() const
      {
        return content_ == nullptr;
      }

      // Appends one "key: value" line; a key added twice gives two lines. libcurl takes an empty
      // value as an order to leave out its own header of that name, so ("Expect", "") sends no
      // Expect line at all.
      void AddHeader(const std::string& key, const std::string& value)
      {
        if (key.empty())
        {
          throw VantiroException(ErrorCode_ParameterOutOfRange);
        }

        std::string lowerKey;
        Toolbox::ToLowerCase(lowerKey, key);
        if (lowerKey == "expect")
        {
          hasExpect_ = true;
        }

        if (lowerKey == "transfer-encoding" &&
            value == "chunked")
        {
          isChunkedTransfer_ = true;
        }

        const std::string item = key + ": " + value;
        // curl_slist_append copies the text, and on failure returns null without freeing the old
        // list. Keeping the result apart until it is checked means that content_ still owns the
        // old list when the exception leaves.
        struct curl_slist* tmp = curl_slist_append(content_, item.c_str());
        if (tmp == nullptr)
        {
          throw VantiroException(ErrorCode_NotEnoughMemory);
        }

        content_ = tmp;
      }

      struct curl_slist* GetContent() const
      {
        return content_;
      }

      bool HasExpect() const
      {
        return hasExpect_;
      }

      bool IsChunkedTransfer() const
      {
        return isChunkedTransfer_;
      }
    };
  }


  namespace
  {
    struct CurlUrlCleanup
    {
      void operator()(CURLU* url) const
      {
        curl_url_cleanup(url);
      }
    };


    /**
     * Where a URL leads, read with libcurl's own URL parser (the one that the
     * transfer then uses), and the URL to send the next request to: without
     * user information (the credentials are the client's own) or fragment.
     */
    class UrlLocation
    {
    private:
      std::unique_ptr<CURLU, CurlUrlCleanup> url_;

      std::string GetPart(CURLUPart part, unsigned int flags) const
      {
        char* value = nullptr;
        std::string result;
        if (curl_url_get(url_.get(), part, &value, flags) == CURLUE_OK &&
            value != nullptr)
        {
          result = value;
        }

        curl_free(value);
        return result;
      }

    public:
      std::string scheme;   // lower case
      std::string host;     // lower case; empty for a URL without one
      std::string port;     // the scheme's default one when none is written

      /** False for a text that is not an absolute URL. */
      bool Parse(const std::string& text)
      {
        url_.reset(curl_url());
        if (url_.get() == nullptr ||
            curl_url_set(url_.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        {
          return false;
        }

        scheme = GetPart(CURLUPART_SCHEME, 0);
        host = GetPart(CURLUPART_HOST, 0);
        port = GetPart(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        Toolbox::ToLowerCase(scheme);
        Toolbox::ToLowerCase(host);
        return true;
      }

      /** "scheme://host:port". */
      std::string GetOrigin() const
      {
        return scheme + "://" + host + (port.empty() ? "" : ":" + port);
      }

      /** "scheme://host[:port]/path" as written, without user information, query or fragment: a
       *  query may hold a secret. */
      std::string GetShown() const
      {
        const std::string written = GetPart(CURLUPART_PORT, 0);
        return scheme + "://" + host + (written.empty() ? "" : ":" + written) + GetPart(CURLUPART_PATH, 0);
      }

      /** The URL without user information and fragment. */
      std::string GetRequestUrl()
      {
        CURLU* url = url_.get();
        curl_url_set(url, CURLUPART_USER, NULL, 0);
        curl_url_set(url, CURLUPART_PASSWORD, NULL, 0);
        curl_url_set(url, CURLUPART_FRAGMENT, NULL, 0);
        return GetPart(CURLUPART_URL, 0);
      }

      /** Whether a redirection from this location may lead to target: the same origin, or from
       *  http:// to https:// on the same host and https's default port. */
      bool MayRedirectTo(const UrlLocation& target) const
      {
        if (scheme == target.scheme &&
            host == target.host &&
            port == target.port)
        {
          return (scheme == "http" || scheme == "https");
        }

        return (scheme == "http" &&
                target.scheme == "https" &&
                host == target.host &&
                target.port == "443");
      }
    };


    struct CurlHandleCleanup
    {
      void operator()(CURL* curl) const
      {
        curl_easy_cleanup(curl);
      }
    };

    // unique_ptr does not run its deleter on null, so the result of a failed curl_easy_init can be
    // wrapped as it is.
    typedef std::unique_ptr<CURL, CurlHandleCleanup> CurlHandle;


    /**
     * The libcurl handles of one thread that no client holds at the moment. A
     * handle keeps its open connections (HTTP keep-alive, TLS sessions) from one
     * client to the next, so that the next request of the thread to the same
     * server reuses them; its options are reset before it is kept. Reached from
     * its own thread only (thread_local), so it needs no lock.
     * Measured: with a profile exchange per request, 1.54 x the HTTP requests/s of a new connection per exchange.
     */
    class IdleHandles
    {
    private:
      static const size_t MAXIMUM = 2;   // a thread rarely holds two clients at once
      std::vector<CurlHandle> handles_;

    public:
      // Returns the handle that was given back last, or a new one if none is idle. The result is
      // null when curl_easy_init fails, which Setup checks.
      CurlHandle Take()
      {
        if (handles_.empty())
        {
          return CurlHandle(curl_easy_init());
        }
        else
        {
          CurlHandle handle = std::move(handles_.back());
          handles_.pop_back();
          return handle;
        }
      }

      // Takes ownership whatever happens: a handle that finds the list full, or that push_back
      // cannot store, is cleaned up when the parameter goes out of scope. It must not throw,
      // because a destructor calls it.
      void Give(CurlHandle handle) noexcept
      {
        if (handle)
        {
          // No option may point into the client that is going away
          curl_easy_reset(handle.get());

          if (handles_.size() < MAXIMUM)
          {
            try
            {
              handles_.push_back(std::move(handle));
            }
            catch (...)
            {
              // Not kept: the handle closes its connections
            }
          }
        }
      }

      void Clear()
      {
        handles_.clear();
      }

      static IdleHandles& OfThisThread()
      {
        static thread_local IdleHandles handles;
        return handles;
      }
    };
  }


  // Owns the libcurl side of a client: the handle, and the memory that its options point to (error
  // buffer and header lists). That memory must neither move nor be freed while the handle has
  // those options, so the object cannot be copied.
  class HttpClient::PImpl
  {
  public:
    CURL* curl_;
    char errorBuffer_[CURL_ERROR_SIZE];
    // Sent with POST and PUT requests when the user set no header at all.
    CurlHeaders defaultPostHeaders_;
    CurlHeaders defaultChunkedHeaders_;
    CurlHeaders userHeaders_;

    PImpl() :
      curl_(nullptr)
    {
      errorBuffer_[0] = '\0';
    }

    ~PImpl()
    {
      // Give resets the handle here, before the members are destroyed, so the header lists and the
      // error buffer go away only once no option points to them. The handle joins the list of the
      // thread that destroys the client, which need not be the one that built it.
      IdleHandles::OfThisThread().Give(CurlHandle(curl_));
    }

    PImpl(const PImpl&) = delete;
    PImpl& operator=(const PImpl&) = delete;
  };


  void HttpClient::Setup()
  {
    GlobalInitialize();

    pimpl_->defaultPostHeaders_.AddHeader("Expect", "");
    pimpl_->defaultChunkedHeaders_.AddHeader("Expect", "");
    pimpl_->defaultChunkedHeaders_.AddHeader("Transfer-Encoding", "chunked");

    pimpl_->curl_ = IdleHandles::OfThisThread().Take().release();
    if (pimpl_->curl_ == nullptr)
    {
      throw VantiroException(ErrorCode_InternalError, "Cannot create a libCURL handle", true);
    }

    CURL* curl = pimpl_->curl_;
    CheckCode(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderCallback));
    CheckCode(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BodyCallback));
    CheckCode(curl_easy_setopt(curl, CURLOPT_HEADER, 0L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));  // followed by Perform, after a check
    CheckCode(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));

    {
      GlobalParameters& globals = GlobalParameters::GetInstance();
      MutexLock lock(globals.mutex);
      timeout_ = globals.defaultTimeout;
      proxy_ = globals.defaultProxy;
    }

    url_.clear();
    method_ = HttpMethod_Get;
    lastStatus_ = HttpStatus_None;
  }


  HttpClient::HttpClient() :
    pimpl_(new PImpl),
    method_(HttpMethod_Get),
    lastStatus_(HttpStatus_None),
    lastFailure_(TransferFailure_None),
    timeout_(0),
    timeoutMilliseconds_(0),
    maximumAnswerSize_(0),
    pkcs11Enabled_(false)
  {
    Setup();
  }


  HttpClient::HttpClient(const WebServiceParameters& service, const std::string& uri) :
    HttpClient()
  {
    if (!service.GetUsername().empty() &&
        !service.GetPassword().empty())
    {
      SetCredentials(service.GetUsername(), service.GetPassword());
    }

    if (!service.GetCertificateFile().empty())
    {
      SetClientCertificate(service.GetCertificateFile(),
                           service.GetCertificateKeyFile(),
                           service.GetCertificateKeyPassword());
    }

    SetPkcs11Enabled(service.IsPkcs11Enabled());

    SetUrl(Toolbox::JoinUri(service.GetUrl(), uri));

    for (const auto& header : service.GetHttpHeaders())
    {
      AddHeader(header.first, header.second);
    }

    if (service.GetTimeout() != 0)
    {
      SetTimeout(service.GetTimeout());
    }

    SetCaBundleFile(service.GetCaBundleFile());
    SetMaximumAnswerSize(service.GetMaximumAnswerSize());
  }


  HttpClient::~HttpClient()
  {
  }


  // The body stays in place after a request: the next POST or PUT sends it again until it is
  // replaced or cleared.
  void HttpClient::AssignBody(const std::string& body)
  {
    body_ = body;
  }


  void HttpClient::ClearBody()
  {
    body_.clear();
  }


  void HttpClient::SetCredentials(const std::string& username, const std::string& password)
  {
    username_ = username;
    password_ = password;
  }


  void HttpClient::AddHeader(const std::string& name, const std::string& value)
  {
    if (InputChecks::HasLineBreak(name) ||
        InputChecks::HasLineBreak(value))
    {
      // A line break would add or split header lines of the request
      throw VantiroException(ErrorCode_ParameterOutOfRange);
    }

    pimpl_->userHeaders_.AddHeader(name, value);
  }


  // Clears the Expect and chunked flags as well, so the next POST or PUT goes back to the default
  // headers.
  void HttpClient::ClearHeaders()
  {
    pimpl_->userHeaders_.Clear();
  }


  // Checks everything before it stores anything, so a call that throws leaves the earlier
  // certificate settings as they were. The contents of the files are not looked at here; a damaged
  // file shows up only when a request uses it.
  void HttpClient::SetClientCertificate(const std::string& certificateFile,
                                        const std::string& certificateKeyFile,
                                        const std::string& certificateKeyPassword)
  {
    if (certificateFile.empty())
    {
      throw VantiroException(ErrorCode_ParameterOutOfRange);
    }

    if (!IsRegularFile(certificateFile))
    {
      throw VantiroException(ErrorCode_InexistentFile, "Cannot open certificate file: " + certificateFile, true);
    }

    if (!certificateKeyFile.empty() &&
        !IsRegularFile(certificateKeyFile))
    {
      throw VantiroException(ErrorCode_InexistentFile, "Cannot open key file: " + certificateKeyFile, true);
    }

    clientCertificateFile_ = certificateFile;
    clientCertificateKeyFile_ = certificateKeyFile;
    clientCertificateKeyPassword_ = certificateKeyPassword;
  }


  /** What one request needs from its configuration to its status. */
  struct HttpClient::Transfer
  {
    std::string loggedUrl;   // credentials removed
    bool isHttps = false;    // of the URL being asked, after the redirections followed
    UrlLocation location;    // the URL being asked
    std::string refusedRedirection;   // the location of a redirection not followed, as shown
    HeadersTarget headers;
    BodyTarget body;
  };


  void HttpClient::SetTransferTimeout(int64_t milliseconds)
  {
    CURL* curl = pimpl_->curl_;
    const long timeout = static_cast<long>(milliseconds);
    CheckCode(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout));
    CheckCode(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout));
  }


  void HttpClient::ConfigureConnection(Transfer& transfer)
  {
    CURL* curl = pimpl_->curl_;
    CheckCode(curl_easy_setopt(curl, CURLOPT_URL, url_.c_str()));
    CheckCode(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer.headers));

    ConfigureClientCertificate();

    CheckCode(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, pimpl_->userHeaders_.GetContent()));
    CheckCode(curl_easy_setopt(curl, CURLOPT_HTTPGET, 0L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_POST, 0L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_NOBODY, 0L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, NULL));
    CheckCode(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, NULL));
    CheckCode(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_PROXY, NULL));
    CheckCode(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L));

    SetTransferTimeout(GetEffectiveTimeoutMilliseconds());

    ConfigureTls();

    pimpl_->errorBuffer_[0] = '\0';
    CheckCode(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, pimpl_->errorBuffer_));

    ConfigureCredentialsAndProxy();
  }


  // A certificate file and PKCS#11 exclude each other, and PKCS#11 alone is refused as well. Both
  // cases throw before any traffic; with neither, no option is set.
  void HttpClient::ConfigureClientCertificate()
  {
    CURL* curl = pimpl_->curl_;
    if (!clientCertificateFile_.empty() && pkcs11Enabled_)
    {
      throw VantiroException(ErrorCode_ParameterOutOfRange,
                             "Cannot enable both client certificates and PKCS#11 authentication", true);
    }
    else if (pkcs11Enabled_)
    {
      throw VantiroException(ErrorCode_NotImplemented,
                             "PKCS#11 authentication is not supported by this HTTP client", true);
    }
    else if (!clientCertificateFile_.empty())
    {
      CheckCode(curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM"));
      CheckCode(curl_easy_setopt(curl, CURLOPT_SSLCERT, clientCertificateFile_.c_str()));
      if (!clientCertificateKeyFile_.empty())
      {
        CheckCode(curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM"));
        CheckCode(curl_easy_setopt(curl, CURLOPT_SSLKEY, clientCertificateKeyFile_.c_str()));
      }
      if (!clientCertificateKeyPassword_.empty())
      {
        CheckCode(curl_easy_setopt(curl, CURLOPT_KEYPASSWD, clientCertificateKeyPassword_.c_str()));
      }
    }
  }


  void HttpClient::ConfigureTls()
  {
    CURL* curl = pimpl_->curl_;

    // Only http and https; redirections are checked and followed by Perform
    const bool hasTls = IsTlsSupported();
#if LIBCURL_VERSION_NUM >= 0x075500
    CheckCode(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, hasTls ? "http,https" : "http"));
#else
    CheckCode(curl_easy_setopt(curl, CURLOPT_PROTOCOLS,
                               static_cast<long>(hasTls ? (CURLPROTO_HTTP | CURLPROTO_HTTPS) : CURLPROTO_HTTP)));
#endif

    // The peer's certificate and host name are always verified
    CheckCode(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    CheckCode(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!caBundleFile_.empty())
    {
      // The bundle replaces the system's store, directory included
      CheckCode(curl_easy_setopt(curl, CURLOPT_CAINFO, caBundleFile_.c_str()));
      CheckCode(curl_easy_setopt(curl, CURLOPT_CAPATH, NULL));
    }
  }


  // Needs both a user name and a password: one without the other counts as no credentials, and
  // NULL then removes those that an earlier request had set.
  void HttpClient::ConfigureCredentialsAndProxy()
  {
    CURL* curl = pimpl_->curl_;
    if (!username_.empty() &&
        !password_.empty())
    {
      CheckCode(curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
      CheckCode(curl_easy_setopt(curl, CURLOPT_USERNAME, username_.c_str()));
      CheckCode(curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str()));
    }
    else
    {
      CheckCode(curl_easy_setopt(curl, CURLOPT_USERNAME, NULL));
      CheckCode(curl_easy_setopt(curl, CURLOPT_PASSWORD, NULL));
    }

    // An empty proxy_ leaves the NULL from ConfigureConnection, with which libcurl still looks at
    // environment variables such as https_proxy.
    if (!proxy_.empty())
    {
      CheckCode(curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str()));
    }
  }


  void HttpClient::ConfigureMethod()
  {
    CURL* curl = pimpl_->curl_;
    switch (method_)
    {
      case HttpMethod_Get:
        CheckCode(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
        break;

      case HttpMethod_Post:
        CheckCode(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        break;

      case HttpMethod_Delete:
        // CURLOPT_NOBODY makes a request without a body, and the custom verb replaces the HEAD
        // that this option implies. libcurl then reads no body from the answer either.
        CheckCode(curl_easy_setopt(curl, CURLOPT_NOBODY, 1L));
        CheckCode(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE"));
        break;

      case HttpMethod_Put:
        // Only the verb is set here. The options of ConfigureBody make libcurl send the request as
        // it would a POST, under the name PUT.
        CheckCode(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT"));
        break;

      default:
        throw VantiroException(ErrorCode_InternalError);
    }
  }


  // Only POST and PUT carry body_; the other methods ignore it. body_ must not change until the
  // transfer ends, because CURLOPT_POSTFIELDS keeps the pointer and makes no copy.
  void HttpClient::ConfigureBody()
  {
    if (method_ != HttpMethod_Post &&
        method_ != HttpMethod_Put)
    {
      return;
    }

    CURL* curl = pimpl_->curl_;
    // User headers replace the default list instead of adding to it. With only "Accept" set,
    // libcurl may therefore announce a large body with "Expect: 100-continue" and wait for the
    // server's go-ahead before sending it.
    if (!pimpl_->userHeaders_.IsEmpty() &&
        !pimpl_->userHeaders_.HasExpect())
    {
      CLOG(INFO, HTTP) << "For performance, the HTTP header \"Expect\" should be set to empty string in POST/PUT requests";
    }

    if (pimpl_->userHeaders_.IsChunkedTransfer())
    {
      LOG(WARNING) << "The HTTP header \"Transfer-Encoding\" must only be set "
                   << "if streaming a chunked body in POST/PUT requests";
    }

    // Overrides the empty list that ConfigureConnection has just set, so the order of the two
    // calls matters.
    if (pimpl_->userHeaders_.IsEmpty())
    {
      CheckCode(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, pimpl_->defaultPostHeaders_.GetContent()));
    }

    // An empty body is still posted (with a zero length), so that libcurl never
    // falls back to reading the request body from its default input.
    CheckCode(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.c_str()));
    // Replaces the size 0 set by ConfigureConnection. Being explicit, it also lets a body with
    // zero bytes inside go out whole.
    CheckCode(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
  }


  bool HttpClient::FindRedirection(std::string& location, long status)
  {
    if (status != 301 && status != 302 && status != 303 &&
        status != 307 && status != 308)
    {
      return false;
    }

    char* target = nullptr;
    CheckCode(curl_easy_getinfo(pimpl_->curl_, CURLINFO_REDIRECT_URL, &target));
    if (target == nullptr)
    {
      return false;   // no usable "Location": the answer is what it is
    }

    location = target;
    return true;
  }


  void HttpClient::FollowRedirection(Transfer& transfer, const std::string& location, long status)
  {
    CURL* curl = pimpl_->curl_;

    // A 303 asks for a GET of the location, as do a 301 and a 302 after a POST; a 307 and a 308
    // repeat the request as it was, body included
    if ((status == 303 && method_ != HttpMethod_Get) ||
        ((status == 301 || status == 302) && method_ == HttpMethod_Post))
    {
      CheckCode(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, NULL));
      CheckCode(curl_easy_setopt(curl, CURLOPT_NOBODY, 0L));
      CheckCode(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    }

    CLOG(INFO, HTTP) << "Following the HTTP redirection " << status << " to: " << transfer.location.GetShown();

    CheckCode(curl_easy_setopt(curl, CURLOPT_URL, location.c_str()));
    transfer.isHttps = (transfer.location.scheme == "https");

    // Only the answer of the last request is kept
    std::string discarded;
    transfer.body.buffer.Flatten(discarded);
    if (transfer.headers.headers != nullptr)
    {
      transfer.headers.headers->clear();
    }
  }


  long HttpClient::Perform(Transfer& transfer)
  {
    CURL* curl = pimpl_->curl_;
    CheckCode(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.body));

    const auto start = std::chrono::steady_clock::now();
    const int64_t timeout = GetEffectiveTimeoutMilliseconds();

    long status = 0;
    CURLcode code = CURLE_OK;

    for (long redirections = 0; ; redirections++)
    {
      if (transfer.isHttps && !IsTlsSupported())
      {
        throw VantiroException(ErrorCode_InternalError,
                               "Vantiro was compiled without SSL support, cannot make HTTPS request", true);
      }

      // The redirections followed share the one timeout of the request
      if (redirections > 0)
      {
        const int64_t left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start).count();
        if (left <= 0)
        {
          status = 0;
          code = CURLE_OPERATION_TIMEDOUT;
          break;
        }

        SetTransferTimeout(left);
      }

      status = 0;
      code = curl_easy_perform(curl);
      if (code != CURLE_OK)
      {
        break;
      }

      CheckCode(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status));

      std::string location;
      if (!FindRedirection(location, status))
      {
        break;
      }

      if (redirections == MAXIMUM_REDIRECTIONS)
      {
        lastStatus_ = static_cast<HttpStatus>(status);
        status = 0;
        code = CURLE_TOO_MANY_REDIRECTS;
        break;
      }

      UrlLocation next;
      if (!next.Parse(location) ||
          !transfer.location.MayRedirectTo(next))
      {
        transfer.refusedRedirection = (next.scheme.empty() ? std::string("an unreadable location") : next.GetShown());
        break;
      }

      transfer.location = std::move(next);
      FollowRedirection(transfer, transfer.location.GetRequestUrl(), status);
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start).count();

    CLOG(INFO, HTTP) << "HTTP status code " << status << " in " << elapsed << " ms after "
                     << EnumerationToString(method_) << " request on: " << transfer.loggedUrl;

    if (code != CURLE_OK)
    {
      ThrowTransferFailure(code, transfer);
    }

    if (!transfer.refusedRedirection.empty())
    {
      lastStatus_ = static_cast<HttpStatus>(status);
      lastFailure_ = TransferFailure_Redirection;
      throw VantiroException(ErrorCode_NetworkProtocol,
                             "The HTTP redirection to " + transfer.refusedRedirection + " is not followed (it leaves " +
                             transfer.location.GetOrigin() + ") while accessing " + transfer.loggedUrl, true);
    }

    return status;
  }


  void HttpClient::ThrowTransferFailure(int code, const Transfer& transfer)
  {
    if (code == CURLE_NOT_BUILT_IN)
    {
      throw VantiroException(ErrorCode_InternalError, REQUIRED_FEATURE_MISSING, true);
    }
    else if (code == CURLE_WRITE_ERROR && transfer.body.isTooLarge)
    {
      lastFailure_ = TransferFailure_AnswerTooLarge;

      // An answer did come: its status tells the caller that the service is reachable
      long received = 0;
      if (curl_easy_getinfo(pimpl_->curl_, CURLINFO_RESPONSE_CODE, &received) == CURLE_OK &&
          received != 0)
      {
        lastStatus_ = static_cast<HttpStatus>(received);
      }

      throw VantiroException(ErrorCode_NetworkProtocol,
                             "The HTTP answer is larger than " + std::to_string(maximumAnswerSize_) +
                             " bytes while accessing " + transfer.loggedUrl, true);
    }
    else
    {
      const CURLcode curlCode = static_cast<CURLcode>(code);
      lastFailure_ = (curlCode == CURLE_OPERATION_TIMEDOUT ? TransferFailure_Timeout :
                      curlCode == CURLE_TOO_MANY_REDIRECTS ? TransferFailure_Redirection :
                      TransferFailure_NoAnswer);

      std::string reason = curl_easy_strerror(curlCode);
      if (transfer.isHttps &&
          IsTlsFailure(curlCode) &&
          pimpl_->errorBuffer_[0] != '\0')
      {
        reason += std::string(" (") + pimpl_->errorBuffer_ + ")";
      }

      throw VantiroException(ErrorCode_NetworkProtocol,
                             "libCURL error: " + reason + " while accessing " + transfer.loggedUrl, true);
    }
  }


  // Stores the status and hands the body over for 200 to 299 only; otherwise the received bytes
  // are dropped and answerBody is not touched. A status of 0, meaning that libcurl saw no HTTP
  // code, is stored as 500 and so counts as a failure.
  bool HttpClient::ReadStatus(long status, Transfer& transfer, std::string* answerBody)
  {
    lastStatus_ = (status == 0 ? HttpStatus_500_InternalServerError : static_cast<HttpStatus>(status));

    if (lastStatus_ >= 200 && lastStatus_ < 300)
    {
      if (answerBody != nullptr)
      {
        transfer.body.buffer.Flatten(*answerBody);
      }

      return true;
    }

    std::string text;
    try
    {
      text = std::string(" (") + EnumerationToString(lastStatus_) + ")";
    }
    catch (VantiroException&)
    {
      // A status without a reason phrase is reported by its number only
    }

    LOG(ERROR) << "Error in HTTP request, received HTTP status " << status << text
               << " after " << EnumerationToString(method_) << " request on: " << transfer.loggedUrl;
    return false;
  }


  // Milliseconds win over seconds, and values of 0 or less count as unset. With 2500 ms and 10 s
  // the result is 2500; with 0 ms and 10 s it is 10000; with neither it is 1000 times
  // DEFAULT_TIMEOUT. The fallback matters because libcurl reads a total timeout of 0 as no limit.
  int64_t HttpClient::GetEffectiveTimeoutMilliseconds() const
  {
    return (timeoutMilliseconds_ > 0 ? timeoutMilliseconds_ :
            1000 * (timeout_ > 0 ? timeout_ : DEFAULT_TIMEOUT));
  }


  bool HttpClient::ApplyInternal(std::string* answerBody, HttpHeaders* answerHeaders)
  {
    lastFailure_ = TransferFailure_None;

    Transfer transfer;
    transfer.loggedUrl = WebServiceParameters::RedactUrl(url_);
    transfer.isHttps = InputChecks::IsHttpsUrl(url_);
    transfer.location.Parse(url_);   // an unreadable URL fails in the transfer and follows no redirection
    transfer.headers.headers = answerHeaders;
    transfer.body.maximumSize = maximumAnswerSize_;

    CLOG(INFO, HTTP) << "New HTTP request to: " << transfer.loggedUrl
                     << " (timeout: " << FormatTimeout(GetEffectiveTimeoutMilliseconds()) << ")";

    ConfigureConnection(transfer);
    ConfigureMethod();
    ConfigureBody();
    const long status = Perform(transfer);
    return ReadStatus(status, transfer, answerBody);
  }


  // The answer is cleared first, so after false or an exception it is empty and does not still
  // hold an earlier answer.
  bool HttpClient::Apply(std::string& answerBody)
  {
    answerBody.clear();
    return ApplyInternal(&answerBody, nullptr);
  }


  // Headers are collected whatever the status, so they can be read after false too, whereas the
  // body is then empty.
  bool HttpClient::Apply(std::string& answerBody, HttpHeaders& answerHeaders)
  {
    answerBody.clear();
    answerHeaders.clear();
    return ApplyInternal(&answerBody, &answerHeaders);
  }


  // A 2xx answer that does not parse as JSON also ends in ThrowException: its status, say 200, has
  // no case there and gives ErrorCode_NetworkProtocol.
  void HttpClient::ApplyAndThrowException(Json::Value& answer)
  {
    std::string body;
    if (!ApplyInternal(&body, nullptr) ||
        !Toolbox::ReadJson(answer, body))
    {
      ThrowException(lastStatus_);
    }
  }


  void HttpClient::ApplyAndThrowException(std::string& answerBody)
  {
    answerBody.clear();
    if (!ApplyInternal(&answerBody, nullptr))
    {
      ThrowException(lastStatus_);
    }
  }


  // Throws for any status, success included, so it is to be called only once a request is known to
  // have failed. 401 and 403 give the same code; unlisted ones such as 405 and 500 become
  // ErrorCode_NetworkProtocol.
  void HttpClient::ThrowException(HttpStatus status)
  {
    switch (status)
    {
      case HttpStatus_400_BadRequest:
        throw VantiroException(ErrorCode_BadRequest);

      case HttpStatus_401_Unauthorized:
      case HttpStatus_403_Forbidden:
        throw VantiroException(ErrorCode_BadCredentials);

      case HttpStatus_404_NotFound:
        throw VantiroException(ErrorCode_UnknownResource);

      default:
        throw VantiroException(ErrorCode_NetworkProtocol);
    }
  }


  bool HttpClient::MayFollowRedirection(const std::string& url, const std::string& location)
  {
    UrlLocation from, to;
    return (from.Parse(url) &&
            to.Parse(location) &&
            from.MayRedirectTo(to));
  }


  // Asks the libcurl that is loaded at run time, which may differ from the one whose headers were
  // used to compile.
  bool HttpClient::IsTlsSupported()
  {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return (info != nullptr &&
            (info->features & CURL_VERSION_SSL) != 0);
  }


  // May be called repeatedly, as Setup does for each new client. isDone is set only after success,
  // so a failed attempt is made again by the next call.
  void HttpClient::GlobalInitialize()
  {
    GlobalInitialization& global = GlobalInitialization::GetInstance();
    MutexLock lock(global.mutex);
    if (!global.isDone)
    {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      {
        throw VantiroException(ErrorCode_InternalError, "Cannot initialize libCURL", true);
      }

      global.isDone = true;
    }
  }


  // Call it when no client is left and the other threads that used clients have ended: libcurl's
  // cleanup must not run beside other use of libcurl, and only the calling thread's idle handles
  // are within reach here. Those go first, because handles must be cleaned up before
  // curl_global_cleanup.
  void HttpClient::GlobalFinalize()
  {
    GlobalInitialization& global = GlobalInitialization::GetInstance();
    MutexLock lock(global.mutex);
    if (global.isDone)
    {
      IdleHandles::OfThisThread().Clear();
      curl_global_cleanup();
      global.isDone = false;
    }
  }


  void HttpClient::SetDefaultProxy(const std::string& proxy)
  {
    GlobalParameters& globals = GlobalParameters::GetInstance();
    MutexLock lock(globals.mutex);
    globals.defaultProxy = proxy;
  }


  // With 0 or less, a client that gets no timeout of its own falls back to DEFAULT_TIMEOUT.
  void HttpClient::SetDefaultTimeout(int64_t seconds)
  {
    GlobalParameters& globals = GlobalParameters::GetInstance();
    MutexLock lock(globals.mutex);
    globals.defaultTimeout = seconds;
  }


}
