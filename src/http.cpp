/*
 * Runs HTTPS exchanges on libcurl's multi interface so that a caller can see the status first and
 * then pull the body in pieces. A client holds a prepared Transfer; send() adds the request's
 * options and drives it until the final head is in, then hands the same Transfer to the Reply. The
 * callbacks and the reading code meet in its fields: wanted says how much the caller asks for,
 * pending holds what arrived, and paused records that the body callback stopped the flow. Network
 * work advances only while drive() or a resume runs on the calling thread.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "config.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "Quorvanta-Orvel-Launcher/0.1";
constexpr const char* kInitFailed = "Cannot initialize secure networking.";
// Fallback sentences; every caller maps a failed step to its own text.
constexpr const char* kSendFailed = "Could not reach the launcher service.";
constexpr const char* kReadFailed = "The service reply could not be read.";
// Longest single wait inside the transfer loop, so deadlines are checked regularly.
constexpr int kPollSliceMs = 1000;

// The process-wide copy, built on first use. Access takes no lock, so a replacement must not
// overlap with a request on another thread.
Timeouts& timeouts_in_force() {
  static Timeouts current;
  return current;
}

// The outcome of the first attempt is kept: after a failed global setup each later call returns
// false without trying again.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// The four-iterator std::equal also compares lengths, so a prefix does not match. Only A-Z are
// folded, whatever the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Returns a view into the caller's text. Line ends count as space, so the blank line that closes a
// header block becomes empty, which on_header relies on.
std::string_view trim_header_space(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// libcurl keeps this object's address for its callbacks, so it must not move in memory. Owners
// hold it by unique_ptr and pass the pointer on, and copying is disabled.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  bool attached = false;

  // The reply head, complete once a final (non-1xx) header block has ended.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;

  // Body bytes received but not yet handed to the caller.
  std::string pending;
  // Start of the unread part of pending. With 16000 bytes pending, a read of 4000 moves this to
  // 4000 and leaves 12000 available, without shifting the rest.
  std::size_t pending_offset = 0;
  // How many bytes the caller's current read wants; 0 between reads keeps the transfer paused.
  std::size_t wanted = 0;
  bool paused = false;

  // Once set, drive() does no more work. Bytes already in pending can still be read.
  bool finished = false;
  CURLcode outcome = CURLE_OK;
  std::optional<Clock::time_point> exchange_deadline;  // the request's own time-out

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes last because the easy handle points to it. Null checks let a half-built
  // Transfer be destroyed too.
  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  std::size_t available() const { return pending.size() - pending_offset; }

  std::size_t take(std::span<char> buffer) {
    const std::size_t count = std::min(buffer.size(), available());
    std::memcpy(buffer.data(), pending.data() + pending_offset, count);
    pending_offset += count;
    if (pending_offset == pending.size()) {
      pending.clear();
      pending_offset = 0;
    }
    return count;
  }

  // The first error wins, so a later one cannot hide the original cause.
  void fail_with(CURLcode code) {
    finished = true;
    if (outcome == CURLE_OK) outcome = code;
  }

  // curl_multi_perform reports only trouble with the multi handle itself; how the transfer ended,
  // success included, arrives as a message here.
  void collect_messages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        finished = true;
        if (outcome == CURLE_OK) outcome = message->data.result;
      }
    }
  }

  // Runs the transfer until `done()` holds, it finishes, or the deadline passes (a time-out).
  template <class Done>
  void drive(Done done, Clock::time_point deadline) {
    while (!done() && !finished) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return fail_with(CURLE_FAILED_INIT);
      collect_messages();
      // Checked again before the deadline, so data that arrived in this very round is not reported
      // as a time-out.
      if (done() || finished) return;
      const auto now = Clock::now();
      if (now >= deadline) return fail_with(CURLE_OPERATION_TIMEDOUT);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // With 2500 ms left the wait is 1000 ms. With under a millisecond left the cast gives 0,
      // which is raised to 1 so the loop does not spin.
      const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, kPollSliceMs));
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK)
        return fail_with(CURLE_FAILED_INIT);
    }
  }

  // With a request time-out, each step shares one fixed end point. Without one, each call starts a
  // new idle period from now.
  Clock::time_point step_deadline() const {
    return exchange_deadline.value_or(Clock::now() + timeouts().idle_default);
  }
};

namespace {

// libcurl callbacks: nothing may throw out of them.

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new header block begins (a 1xx interim reply may come before the final one).
      transfer->headers.clear();
    } else if (trim_header_space(line).empty()) {
      long code = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim 1xx block also ends in a blank line; it must not end the wait for the head.
      if (code >= 200) {
        transfer->status = code;
        transfer->head_done = true;
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon only, so "X: a:b" gives the name "X" and the value "a:b". A line
      // without a colon is dropped.
      transfer->headers.emplace_back(std::string(trim_header_space(line.substr(0, colon))),
                                     std::string(trim_header_space(line.substr(colon + 1))));
    }
    return length;
  } catch (...) {
    return 0;  // aborts the transfer
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // With wanted at 0 this holds even when nothing is pending, so the body waits while send()
  // collects the head. With 100 wanted and 40 pending, the next chunk is taken whole, so pending
  // may end up larger than wanted.
  if (transfer->available() >= transfer->wanted) {
    // Nobody is asking for more: leave the rest on the connection until the next read.
    transfer->paused = true;
    // libcurl keeps the refused chunk and delivers it again after the resume, so it must not be
    // stored here as well.
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    transfer->pending.append(data, length);
    return length;
  } catch (...) {
    return 0;  // aborts the transfer
  }
}

// curl_easy_setopt is variadic and converts nothing, so the value must already have the exact type
// the option expects; hence the 1L literals and the casts to long.
template <class Value>
bool set(CURL* easy, CURLoption option, Value value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// A transfer with the launcher's fixed settings; fails only when libcurl cannot provide one.
Result<std::unique_ptr<Transfer>> prepare_transfer() {
  if (!curl_ready()) return fail(kInitFailed);
  auto transfer = std::make_unique<Transfer>();
  transfer->easy = curl_easy_init();
  transfer->multi = curl_multi_init();
  // If only one handle was made, the Transfer's destructor releases it.
  if (transfer->easy == nullptr || transfer->multi == nullptr) return fail(kInitFailed);

  CURL* easy = transfer->easy;
  const std::string& roots = config::settings().tls_roots_pem;
  // CURL_BLOB_COPY makes libcurl copy the bytes, so this local struct need not outlive the
  // function.
  curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  // The chain stops at the first option libcurl refuses, and the client is then not built at all
  // rather than running with part of its settings.
  const bool configured =
      set(easy, CURLOPT_PROTOCOLS_STR, "https") && set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
      set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
      set(easy, CURLOPT_USERAGENT, kUserAgent) &&
      // One exchange per connection gains nothing from HTTP/2; HTTP/1.1 keeps pausing the body simple.
      set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts().connect.count())) &&
      set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
      // Only the compiled-in roots: drop libcurl's default bundle and folder of the system store.
      set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
      set(easy, CURLOPT_CAINFO_BLOB, &roots_blob) && set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
      set(easy, CURLOPT_HEADERFUNCTION, on_header) && set(easy, CURLOPT_HEADERDATA, transfer.get()) &&
      set(easy, CURLOPT_WRITEFUNCTION, on_body) && set(easy, CURLOPT_WRITEDATA, transfer.get());
  if (!configured) return fail(kInitFailed);
  return transfer;
}

// Append returns null on failure and leaves the old list intact, so the stored pointer is replaced
// only on success; otherwise the list would leak.
bool add_header(Transfer& transfer, const std::string& line) {
  curl_slist* extended = curl_slist_append(transfer.header_list, line.c_str());
  if (extended == nullptr) return false;
  transfer.header_list = extended;
  return true;
}

bool apply_request(Transfer& transfer, const Request& request) {
  CURL* easy = transfer.easy;
  if (!set(easy, CURLOPT_URL, request.url.c_str())) return false;
  if (request.timeout && !set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()))) {
    return false;
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!add_header(transfer, "Expect:")) return false;
  if (request.bearer_token && !add_header(transfer, "Authorization: Bearer " + *request.bearer_token)) {
    return false;
  }
  if (request.method == Method::Post) {
    const std::string body = request.json_body.value_or("");
    if (request.json_body && !add_header(transfer, "Content-Type: application/json")) return false;
    // The size is set before the copy, so libcurl takes exactly that many bytes and does not stop
    // at a zero byte. It copies because body ends with this block.
    if (!set(easy, CURLOPT_POST, 1L) ||
        !set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ||
        !set(easy, CURLOPT_COPYPOSTFIELDS, body.c_str())) {
      return false;
    }
  }
  // Set once the list is complete. libcurl stores only the pointer, so the list stays with the
  // Transfer until its handle is gone.
  return set(easy, CURLOPT_HTTPHEADER, transfer.header_list);
}

}  // namespace

const Timeouts& timeouts() {
  return timeouts_in_force();
}

// The connect time-out is read when handles are prepared, so an already built client keeps the old
// one, while the idle time-out is read at each step.
void replace_timeouts_for_tests(Timeouts replacement) {
  timeouts_in_force() = replacement;
}

Result<Client> http() {
  auto prepared = prepare_transfer();
  if (!prepared) return prepared.failure();
  Client client;
  client.prepared_ = std::move(prepared.value());
  return client;
}

// Defaulted here rather than in the header because unique_ptr needs the complete Transfer type to
// destroy it.
Client::Client() = default;
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Reply> Client::send(const Request& request) {
  std::unique_ptr<Transfer> transfer = std::move(prepared_);
  if (!transfer) {
    // A second request on the same client gets fresh handles: nothing carries over.
    auto fresh = prepare_transfer();
    if (!fresh) return fresh.failure();
    transfer = std::move(fresh.value());
  }
  if (!apply_request(*transfer, request)) return fail(kSendFailed);

  if (request.timeout) transfer->exchange_deadline = Clock::now() + *request.timeout;
  if (curl_multi_add_handle(transfer->multi, transfer->easy) != CURLM_OK) return fail(kSendFailed);
  transfer->attached = true;

  Transfer& running = *transfer;
  running.drive([&running] { return running.head_done; }, running.step_deadline());
  // The head decides, not the outcome: if the connection breaks just after it, the reply is still
  // returned and the error shows up in read().
  if (!running.head_done) return fail(kSendFailed);

  Reply reply(std::move(transfer));
  return reply;
}

Reply::Reply(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
  status = transfer_->status;
  // A copy, so header lines that arrive after the head, such as trailers, do not change the
  // reply's list.
  headers = transfer_->headers;
}
Reply::~Reply() = default;
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Result<std::size_t> Reply::read(std::span<char> buffer) {
  Transfer& transfer = *transfer_;
  if (transfer.available() == 0 && !transfer.finished && !buffer.empty()) {
    // Must be set before the resume below: that call may run on_body at once, which would pause
    // again if wanted were still 0.
    transfer.wanted = buffer.size();
    if (transfer.paused) {
      transfer.paused = false;
      // Resuming may hand buffered data to the body callback right away.
      if (curl_easy_pause(transfer.easy, CURLPAUSE_CONT) != CURLE_OK) transfer.fail_with(CURLE_RECV_ERROR);
    }
    transfer.drive([&transfer] { return transfer.available() > 0; }, transfer.step_deadline());
    transfer.wanted = 0;
  }
  // Pending bytes go out before any error, so data received ahead of a break is delivered and a
  // later read reports the failure.
  if (transfer.available() > 0) return transfer.take(buffer);
  if (!transfer.finished) return std::size_t{0};  // only for an empty buffer
  if (transfer.outcome != CURLE_OK) return fail(kReadFailed);
  return std::size_t{0};
}

Result<std::string> Reply::read_up_to(std::size_t max_bytes) {
  std::string body;
  constexpr std::size_t kChunk = 64 * 1024;
  while (body.size() < max_bytes) {
    const std::size_t start = body.size();
    // Makes room for one chunk, then shrinks to what arrived. With a maximum of 100000 and 90000
    // read, only 10000 more are asked for. A short read is not the end; only a count of 0 is.
    body.resize(start + std::min(kChunk, max_bytes - start));
    auto count = read(std::span<char>(body.data() + start, body.size() - start));
    if (!count) return count.failure();
    body.resize(start + *count);
    if (*count == 0) break;
  }
  return body;
}

}  // namespace http
