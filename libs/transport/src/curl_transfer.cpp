// GET requests through libcurl's multi interface on a thread per transfer, beside the system's
// crypto. libcurl is reached through curl_library.hpp, opened when the interface is first asked
// for, so that commands that need none of it never load it.
#include "curl_transfer.hpp"

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "curl_library.hpp"
#include "kestrova/text/text.hpp"

namespace kestrova::self_update::netcrypto {
namespace {

// Bytes curl reads from the socket per write callback: bigger than its default, so that a large
// release costs fewer reads, yet small beside a release, since it is held for the whole transfer
// (measured on loopback: 512 KiB reads no faster, 64 KiB reads slower).
constexpr long RECEIVE_BUFFER_BYTES = 128L * 1024L;
// How long one curl_multi_poll may sleep; cancellation and resume wake it earlier.
constexpr int POLL_TIMEOUT_MS = 1000;
// TLS 1.2 with forward secrecy and authenticated encryption only (TLS 1.3's suites are all such).
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// False when the server's own certificate (the first of the chain curl kept from the handshake)
// names no DNS name or IP address in subjectAltName. The client matches the host against those
// alone when there are any, and against the subject's common name otherwise, which a certificate
// authority may never have checked as a host name: such certificates are not taken. True when no
// chain was kept, as for plain http or a connection taken again, whose handshake was judged when
// it was made.
bool names_host_in_subject_alt_name(CURL* easy) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1) {
    return true;
  }
  constexpr std::string_view SAN = "X509v3 Subject Alternative Name:";
  for (const curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
    const std::string_view text = field->data != nullptr ? field->data : "";
    if (text.starts_with(SAN)) {
      const std::string_view names = text.substr(SAN.size());
      return names.find("DNS:") != std::string_view::npos || names.find("IP Address:") != std::string_view::npos;
    }
  }
  return false;
}

// The content encodings a body may come in: asked for, in this order of preference, and decoded
// by libcurl when its build has the decoder (the feature bit). Any other is refused.
struct Encoding {
  std::string_view name;
  int feature;
};
constexpr Encoding ENCODINGS[] = {{"zstd", CURL_VERSION_ZSTD}, {"gzip", CURL_VERSION_LIBZ}};

bool decodes(std::string_view name) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const int features = info == nullptr ? 0 : info->features;
  // "x-gzip" is gzip's older name, which a server may still send.
  const std::string_view canonical = text::equal_ignoring_ascii_case(name, "x-gzip") ? "gzip" : name;
  return std::ranges::any_of(ENCODINGS, [&](const Encoding& encoding) {
    return text::equal_ignoring_ascii_case(canonical, encoding.name) && (features & encoding.feature) != 0;
  });
}

// The Accept-Encoding value: the encodings this libcurl decodes, "zstd, gzip" on Debian and in the
// Windows build. Empty when it decodes neither.
std::string accepted_encodings() {
  std::string accepted;
  for (const Encoding& encoding : ENCODINGS) {
    if (decodes(encoding.name)) {
      accepted += accepted.empty() ? "" : ", ";
      accepted += encoding.name;
    }
  }
  return accepted;
}

// What a Content-Encoding value (a comma-separated list, applied in order) means for the body.
struct BodyEncoding {
  bool encoded = false;            // Some encoding other than identity is applied.
  std::optional<std::string> refused;  // The first one that cannot be decoded.
};

BodyEncoding read_content_encoding(std::string_view value) {
  BodyEncoding found;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t first = token.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
      continue;
    }
    token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
    if (text::equal_ignoring_ascii_case(token, "identity")) {
      continue;
    }
    found.encoded = true;
    if (!found.refused && !decodes(token)) {
      found.refused = std::string(token);
    }
  }
  return found;
}

// A GET that follows redirects itself, one hop after another on the same handle, and asks the
// listener about each new address before it is contacted. A redirect ends at its head: its body is
// never read, and the address checked is the very text the next hop is started with.
class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(CURLM* multi, CURL* easy, curl_slist* headers, TransferListener& listener, const GetRequest& request)
      : multi_(multi),
        easy_(easy),
        listener_(listener),
        max_redirects_(request.max_redirects),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(request.total_timeout_ms)),
        headers_(headers),
        roots_(request.trusted_roots_pem) {
    error_buffer_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::header_callback);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::write_callback);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::progress_callback);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_multi_add_handle(multi_, easy_);
    thread_ = std::thread([this] { run(); });
  }

  ~CurlTransfer() override {
    cancelled_.store(true);
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  void resume() override {
    resume_requested_.store(true);
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    while (!cancelled_.load()) {
      if (resume_requested_.exchange(false)) {
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      std::optional<CURLcode> ended;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          ended = message->data.result;
        }
      }
      if (cancelled_.load()) {
        return;
      }
      if (ended) {
        if (!start_next_hop(*ended)) {
          return;
        }
        continue;  // The next hop starts with the next perform.
      }
      curl_multi_poll(multi_, nullptr, 0, POLL_TIMEOUT_MS, nullptr);
    }
  }

  // After a response has ended: starts the request for the redirect's target when it was a
  // redirect the listener lets through (true), or tells the listener how the transfer ended.
  bool start_next_hop(CURLcode result) {
    if (refusal_) {
      return finish_failed(std::move(*refusal_));  // The listener refused the connection.
    }
    if (!next_url_) {
      if (refused_encoding_) {
        return finish_failed(refusal_text(*refused_encoding_));
      }
      if (result != CURLE_OK) {
        return finish_failed(error_text(result));
      }
      emit_head();  // A body-less response (or one curl delivered without a final blank line).
      return finish_complete();
    }
    const std::string next = *std::exchange(next_url_, std::nullopt);
    if (redirects_ >= max_redirects_) {
      return finish_failed(std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)) + ": Maximum (" +
                    std::to_string(max_redirects_) + ") redirects followed");
    }
    if (next.empty()) {
      return finish_failed(std::string("cannot follow the redirect: ") + curl_url_strerror(unusable_location_));
    }
    char* from = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &from);
    if (auto refused = listener_.on_redirect(next, from != nullptr ? from : "")) {
      return finish_failed(std::move(*refused));
    }
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return finish_failed(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    }
    curl_multi_remove_handle(multi_, easy_);
    if (const CURLcode set = curl_easy_setopt(easy_, CURLOPT_URL, next.c_str()); set != CURLE_OK) {
      return finish_failed(std::string("cannot set URL: ") + curl_easy_strerror(set));
    }
    // The total timeout covers every hop: each one gets what is left of it.
    (void)curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    ++redirects_;
    location_.reset();
    content_encoding_.clear();
    error_buffer_[0] = '\0';
    curl_multi_add_handle(multi_, easy_);
    return true;
  }

  // Tells the listener how the transfer ended; false, for start_next_hop to return.
  bool finish_complete() {
    listener_.on_finished(std::nullopt);
    return false;
  }
  bool finish_failed(std::string error) {
    listener_.on_finished(std::move(error));
    return false;
  }

  static std::string refusal_text(std::string_view encoding) {
    return "the server sent the body in the content encoding \"" + std::string(encoding) +
           "\", which was not asked for and cannot be decoded";
  }

  std::string error_text(CURLcode result) const {
    std::string text = curl_easy_strerror(result);
    if (error_buffer_[0] != '\0') {
      text += ": ";
      text += text::remote_text(error_buffer_);  // May name a host or quote a server.
    }
    return text;
  }

  TransferListener::HeadAction emit_head() {
    if (head_sent_) {
      return head_action_;
    }
    head_sent_ = true;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0) {
      declared = static_cast<std::uint64_t>(length);
    }
    listener_.on_validators(etag_, last_modified_);
    const BodyEncoding encoding = read_content_encoding(content_encoding_);
    encoded_ = encoding.encoded;
    head_action_ = listener_.on_head(static_cast<int>(status), declared, encoded_);
    if (encoding.refused && head_action_ == TransferListener::HeadAction::ReadBody) {
      // The listener has the status; the body, which would reach it undecoded, ends the transfer.
      refused_encoding_ = encoding.refused;
      head_action_ = TransferListener::HeadAction::Stop;
    }
    return head_action_;
  }

  // The absolute address a Location names, resolved against the address that answered with it
  // (empty when it cannot be resolved; unusable_location_ then says why).
  std::string resolve_location(std::string_view location) {
    CURLU* url = curl_url();
    if (url == nullptr) {
      unusable_location_ = CURLUE_OUT_OF_MEMORY;
      return {};
    }
    char* base = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &base);
    char* resolved = nullptr;
    constexpr unsigned int FLAGS = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
    unusable_location_ = base == nullptr ? CURLUE_MALFORMED_INPUT : curl_url_set(url, CURLUPART_URL, base, FLAGS);
    if (unusable_location_ == CURLUE_OK) {
      unusable_location_ = location.find('\0') != std::string_view::npos
                               ? CURLUE_MALFORMED_INPUT
                               : curl_url_set(url, CURLUPART_URL, std::string(location).c_str(), FLAGS);
    }
    if (unusable_location_ == CURLUE_OK) {
      unusable_location_ = curl_url_get(url, CURLUPART_URL, &resolved, 0);
    }
    std::string text = unusable_location_ == CURLUE_OK && resolved != nullptr ? resolved : "";
    curl_free(resolved);
    curl_url_cleanup(url);
    return text;
  }

  // Sees every header line of every response, redirects and interim responses included. The head
  // handed on is the first one that is neither interim nor a redirect; a redirect ends there.
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (self->cancelled_.load()) {
      return 0;
    }
    constexpr std::string_view LOCATION = "location:";
    constexpr std::string_view ETAG = "etag:";
    constexpr std::string_view LAST_MODIFIED = "last-modified:";
    constexpr std::string_view CONTENT_ENCODING = "content-encoding:";
    const auto value_of = [line](std::string_view name) -> std::string {
      const std::string_view value = line.substr(name.size());
      const std::size_t first = value.find_first_not_of(" \t");
      const std::size_t last = value.find_last_not_of(" \t\r\n");
      return first == std::string_view::npos ? "" : std::string(value.substr(first, last - first + 1));
    };
    if (line.starts_with("HTTP/")) {
      self->location_.reset();
      self->etag_.reset();
      self->last_modified_.reset();
      self->content_encoding_.clear();
    } else if (text::starts_with_ignoring_ascii_case(line, CONTENT_ENCODING)) {
      // Given more than once, the values make one list, as if joined by commas.
      self->content_encoding_ += ',';
      self->content_encoding_ += value_of(CONTENT_ENCODING);
    } else if (text::starts_with_ignoring_ascii_case(line, LOCATION)) {
      self->location_ = value_of(LOCATION);
    } else if (text::starts_with_ignoring_ascii_case(line, ETAG)) {
      self->etag_ = value_of(ETAG);
    } else if (text::starts_with_ignoring_ascii_case(line, LAST_MODIFIED)) {
      self->last_modified_ = value_of(LAST_MODIFIED);
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) {
        return length;  // Interim: the real head follows.
      }
      if (status >= 300 && status < 400 && self->location_ && !self->location_->empty()) {
        self->next_url_ = self->resolve_location(*self->location_);
        return 0;  // Ends this response here; start_next_hop takes it from there.
      }
      if (self->emit_head() == TransferListener::HeadAction::Stop) {
        return 0;
      }
    }
    return length;
  }

 public:
  // Between connecting (TLS included) and sending the request: the server certificate's names and,
  // through the listener, the address connected to are judged. Public for start_get, which sets
  // it up with the other options.
  static int prereq_callback(void* user, char* primary_ip, char* /*local_ip*/, int /*primary_port*/,
                             int /*local_port*/) {
    auto* self = static_cast<CurlTransfer*>(user);
    if (self->cancelled_.load()) {
      return CURL_PREREQFUNC_ABORT;
    }
    if (!names_host_in_subject_alt_name(self->easy_)) {
      self->refusal_ = "SSL: the server certificate names its host in its common name only, not in subjectAltName";
      return CURL_PREREQFUNC_ABORT;
    }
    if (auto refused = self->listener_.on_connected(primary_ip != nullptr ? primary_ip : "")) {
      self->refusal_ = std::move(refused);
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

 private:

  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t length = size * count;
    if (self->cancelled_.load()) {
      return 0;
    }
    if (self->emit_head() == TransferListener::HeadAction::Stop) {
      return 0;
    }
    switch (self->listener_.on_body(std::as_bytes(std::span(data, length)))) {
      case TransferListener::BodyAction::Continue:
        return length;
      case TransferListener::BodyAction::Pause:
        return CURL_WRITEFUNC_PAUSE;
      case TransferListener::BodyAction::Abort:
        break;
    }
    return 0;
  }

  // How much of an encoded body has come off the wire, for the listener's limit on it; a
  // non-zero answer aborts the transfer.
  static int progress_callback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlTransfer*>(user);
    if (self->cancelled_.load()) {
      return 1;
    }
    if (!self->head_sent_ || !self->encoded_ || received <= 0) {
      return 0;
    }
    return self->listener_.on_received(static_cast<std::uint64_t>(received)) == TransferListener::BodyAction::Abort
               ? 1
               : 0;
  }

  CURLM* multi_;
  CURL* easy_;
  TransferListener& listener_;
  const std::int64_t max_redirects_;
  const std::chrono::steady_clock::time_point deadline_;
  char error_buffer_[CURL_ERROR_SIZE];
  // The transfer thread's alone, from here to the atomics.
  std::int64_t redirects_ = 0;
  curl_slist* headers_;                   // The request's own header lines; freed with the transfer.
  const std::shared_ptr<const std::string> roots_;  // Read in place by the handle (not copied).
  std::optional<std::string> location_;   // The current response's Location, trimmed.
  std::optional<std::string> etag_;       // ...its ETag...
  std::optional<std::string> last_modified_;  // ...and its Last-Modified.
  std::optional<std::string> next_url_;   // Set at a redirect's head: where it leads (empty: nowhere usable).
  CURLUcode unusable_location_ = CURLUE_OK;
  std::optional<std::string> refusal_;    // Why a connection got no request, when one did not.
  std::string content_encoding_;  // The current response's Content-Encoding values, joined by commas.
  bool encoded_ = false;          // The final response's body is decoded on its way to the listener.
  std::optional<std::string> refused_encoding_;  // The final response's encoding that cannot be decoded.
  bool head_sent_ = false;
  TransferListener::HeadAction head_action_ = TransferListener::HeadAction::ReadBody;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> resume_requested_{false};
  std::thread thread_;
};

// What the transfers of the process share, so that a check, the next one and a download reuse an
// open connection, a TLS session and a name lookup where the server allows: one lock per kind of
// data, since transfers run on threads of their own.
class SharedConnections {
 public:
  SharedConnections() : share_(curl_share_init()) {
    if (share_ == nullptr) {
      return;
    }
    (void)curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedConnections::lock);
    (void)curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock);
    (void)curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      (void)curl_share_setopt(share_, CURLSHOPT_SHARE, data);
    }
  }
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

  // Null when the share could not be made: each transfer then connects on its own.
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedConnections*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedConnections*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_;  // Lives as long as the process: the share of the one NetCrypto.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

class NetCryptoImpl final : public NetCrypto {
 public:
  explicit NetCryptoImpl(Crypto& crypto) : crypto_(crypto), accept_encoding_(accepted_encodings()) {}

  std::unique_ptr<Transfer> start_get(const GetRequest& request, TransferListener& listener,
                                      std::string& error) override {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
      error = "cannot create a transfer handle";
      return nullptr;
    }
    // Not copied (the bundle is about 200 KiB, and each connection makes a copy of its own): the
    // transfer keeps the text until its handle is gone.
    static const std::string no_roots;
    const std::string& roots_text = request.trusted_roots_pem ? *request.trusted_roots_pem : no_roots;
    curl_blob roots{};
    roots.data = const_cast<char*>(roots_text.data());
    roots.len = roots_text.size();
    roots.flags = CURL_BLOB_NOCOPY;
    const std::pair<const char*, CURLcode> settings[] = {
        {"URL", curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str())},
        {"HTTPGET", curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L)},
        {"NOSIGNAL", curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)},
        // Cancelling must not wait for a name lookup still under way in the resolver's thread.
        {"QUICK_EXIT", curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L)},
        // Redirects are followed by the transfer itself, which has each new address checked first.
        {"FOLLOWLOCATION", curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L)},
        {"PROTOCOLS_STR", curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")},
        {"SSL_VERIFYPEER", curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)},
        {"SSL_VERIFYHOST", curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)},
        {"SSLVERSION", curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))},
        {"SSL_CIPHER_LIST", curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, TLS12_CIPHERS)},
        // The server's chain, for names_host_in_subject_alt_name.
        {"CERTINFO", curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L)},
        // Only the certificates handed in are trusted: no file or folder of the system's.
        {"CAINFO", curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr))},
        {"CAPATH", curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr))},
        {"CAINFO_BLOB", curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots)},
        {"BUFFERSIZE", curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES)},
        // Where each request's connection leads is judged before the request is sent; a client
        // that cannot ask is not used at all.
        {"PREREQFUNCTION", curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTransfer::prereq_callback)},
        // Sends the header and has libcurl decode the body; without a decoder, neither.
        {"ACCEPT_ENCODING", curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                                             accept_encoding_.empty() ? nullptr : accept_encoding_.c_str())},
    };
    curl_slist* headers = nullptr;
    for (const std::string& line : request.headers) {
      curl_slist* const longer = curl_slist_append(headers, line.c_str());
      if (longer == nullptr) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        error = "cannot set a request header";
        return nullptr;
      }
      headers = longer;
    }
    if (headers != nullptr) {
      (void)curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    if (shared_.handle() != nullptr) {
      (void)curl_easy_setopt(easy, CURLOPT_SHARE, shared_.handle());
    }
    if (!request.user_agent.empty()) {
      // Copied by curl. Without it the request still goes, only anonymous.
      (void)curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
    }
    // A client that cannot take the timeout runs with the default (none) rather than not at all.
    (void)curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout_ms));
    for (const auto& [name, code] : settings) {
      if (code != CURLE_OK) {
        error = std::string("cannot set ") + name + ": " + curl_easy_strerror(code);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        return nullptr;
      }
    }
    return std::make_unique<CurlTransfer>(multi, easy, headers, listener, request);
  }

  UrlParts parse_url(std::string_view url) override { return crypto_.parse_url(url); }
  std::unique_ptr<Sha256> new_sha256() override { return crypto_.new_sha256(); }
  bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> public_key) override {
    return crypto_.is_valid_ed25519_point(public_key);
  }
  bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::byte> message,
                      std::span<const std::uint8_t, 64> signature) override {
    return crypto_.verify_ed25519(public_key, message, signature);
  }
  std::optional<std::vector<std::byte>> base64_decode(std::string_view text) override {
    return crypto_.base64_decode(text);
  }
  std::string base64_encode(std::span<const std::byte> bytes) override { return crypto_.base64_encode(bytes); }

 private:
  Crypto& crypto_;
  [[maybe_unused]] const CURLcode initialized_ = curl_global_init(CURL_GLOBAL_DEFAULT);  // Before any other curl call.
  SharedConnections shared_;
  std::string accept_encoding_;
};

}  // namespace

NetCrypto& system_net_crypto(Crypto& crypto) {
  static NetCryptoImpl instance(crypto);
  return instance;
}

}  // namespace kestrova::self_update::netcrypto
