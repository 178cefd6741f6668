/*
 * Runs an HTTPS server on the loopback address inside the test process, which answers from a table
 * of routes and logs the requests it handles. The server's catch-all handlers lead to
 * Impl::handle, which records the request, looks up its route and sends a plain body or a stream
 * that can be slowed, held or cut. The constructor waits until the server is running, and stop
 * wakes sleeping replies before it joins the server's thread. settings ties the launcher's
 * configuration to the host's origin and the test CA, and HeldPort reserves a port without
 * listening on it.
 */
#include "fake_service.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "wait_bound.hpp"

namespace fake {

namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path pki(const char* name) {
  return std::filesystem::path(QV_TEST_PKI_DIR) / name;
}

// Upper bound of one write. Pauses and the check for a stopping host come between pieces, so it
// also sets how finely a stream can be interrupted.
constexpr std::size_t kChunk = 64 * 1024;

std::string loopback_origin(int port) {
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace

Identity test_identity() {
  return {pki("server.pem"), pki("server.key")};
}
Identity unrelated_identity() {
  return {pki("other-server.pem"), pki("other-server.key")};
}
std::string test_ca_pem() {
  return read_text(pki("ca.pem"));
}

std::string Request::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(const std::string& lower_case_name) const {
  return headers.count(lower_case_name) != 0;
}

struct ServiceHost::Impl {
  explicit Impl(const Identity& identity)
      : server(identity.certificate.c_str(), identity.private_key.c_str()) {}
  // shutdown joins the pool's threads, because destroying a std::thread that is still joinable
  // ends the process. workers is null once the server has taken the pool.
  ~Impl() {
    if (workers) workers->shutdown();  // the server never took them
  }

  // Starts the server's workers on the calling thread and hands them to the server when it begins
  // to listen. Left to itself the server starts them on its own thread after it already counts as
  // running, so they would still be coming while a test runs (and counts the process's threads).
  void start_workers() {
    workers = std::make_unique<httplib::ThreadPool>(CPPHTTPLIB_THREAD_POOL_COUNT);
    // release passes ownership to the server, which deletes the queue it was given. The prepared
    // pool can be handed over once; a further call makes a new one.
    server.new_task_queue = [this]() -> httplib::TaskQueue* {
      if (workers) return workers.release();
      return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
  }

  std::unique_ptr<httplib::ThreadPool> workers;
  httplib::SSLServer server;
  std::thread thread;
  // Guards stopping, routes and log, which the server's workers and the test's threads share.
  // streamed is atomic and needs no lock.
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<Request> log;
  std::atomic<std::uint64_t> streamed{0};

  // Waits up to `duration`; returns false when the host is stopping.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a host that is already stopping gives false at
    // once.
    return !stopping_cv.wait_for(lock, duration, [this] { return stopping; });
  }

  void handle(const httplib::Request& raw, httplib::Response& response) {
    Request request;
    request.method = raw.method;
    request.path = raw.path;
    // Routes match on the path alone; the query is cut from the raw target. "/a?x=1" gives "x=1",
    // and a target without '?' leaves the query empty.
    auto question = raw.target.find('?');
    if (question != std::string::npos) request.query = raw.target.substr(question + 1);
    // Header names are case-insensitive, so they are stored in lower case, the form header() and
    // has_header() look up. Of a repeated header the last value stays.
    for (const auto& [name, value] : raw.headers) request.headers[lower(name)] = value;
    request.body = raw.body;

    // The handler is copied out and run without the lock, so it may call requests() or route() on
    // this host, and a slow one does not hold up other requests. The request is logged first, so
    // one that ends in a 404 is in the log too.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(request);
      auto it = routes.find({request.method, request.path});
      if (it != routes.end()) handler = it->second;
    }
    Reply reply = handler ? handler(request) : Reply{.status = 404, .content_type = "text/plain"};
    // A stop during the delay gives up on the reply, so that stop() need not wait for the rest of
    // it.
    if (reply.delay.count() > 0 && !wait(reply.delay)) return;

    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.stream_bytes == 0 && reply.stream_file.empty()) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    stream(reply, response);
  }

  void stream(const Reply& reply, httplib::Response& response) {
    std::uint64_t total = reply.stream_bytes;
    // The server calls the content provider after this function has returned, so the file must
    // outlive it. It is shared because std::function needs a copyable callable and an ifstream
    // cannot be copied.
    std::shared_ptr<std::ifstream> file;
    if (!reply.stream_file.empty()) {
      file = std::make_shared<std::ifstream>(reply.stream_file, std::ios::binary);
      total = std::filesystem::file_size(reply.stream_file);
    }
    // The cut lowers only what is sent, not the declared length. With a total of 1000 and
    // cut_after 300 the client is told 1000, gets 300 and then sees the connection close.
    const std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, total) : total;
    const auto pause = reply.chunk_pause;
    // Shared so that emptying it shows in every copy the server makes of the provider.
    auto hold = std::make_shared<std::function<void()>>(reply.hold);  // emptied once it has run
    const std::uint64_t hold_after = reply.hold_after;
    // Sends the piece at `offset`; the count sent, 0 to close the connection.
    auto send_piece = [this, file, limit, pause, hold, hold_after](std::uint64_t offset, std::size_t length,
                                                                   httplib::DataSink& sink) -> std::size_t {
      if (offset >= limit) return 0;  // a cut reply: close without the rest
      // exchange empties the slot before the callback runs, so it runs once per reply.
      if (*hold && offset >= hold_after) std::exchange(*hold, nullptr)();
      std::uint64_t room = limit - offset;
      // Shortens the piece so that the next one starts exactly at hold_after. With hold_after
      // 100000 and a longer body, the first piece has at most 65536 bytes and the second at most
      // 34464, so exactly 100000 bytes are written when the callback runs.
      if (*hold && offset < hold_after) room = std::min(room, hold_after - offset);
      std::size_t size = std::min<std::size_t>({length, kChunk, static_cast<std::size_t>(room)});
      std::string chunk(size, '\0');
      if (file) {
        file->seekg(static_cast<std::streamoff>(offset));
        file->read(chunk.data(), static_cast<std::streamsize>(size));
      } else {
        // Each byte depends only on its position, however the body is split: offsets 0 and 26 both
        // give 'a', and 27 gives 'b'.
        for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + (offset + i) % 26);
      }
      if (!sink.write(chunk.data(), chunk.size())) return 0;
      streamed += size;
      // A stop during the pause ends the stream, though this piece has been written and counted.
      if (pause.count() > 0 && !wait(pause)) return 0;
      return size;
    };
    if (!reply.chunked) {
      response.set_content_provider(
          static_cast<std::size_t>(total), reply.content_type,
          [send_piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Returning false makes the server drop the connection, which is how a cut reply ends
            // short of its declared length.
            return send_piece(offset, length, sink) != 0;
          });
      return;
    }
    // Without a declared length the provider keeps its own offset.
    auto sent = std::make_shared<std::uint64_t>(0);
    response.set_chunked_content_provider(reply.content_type,
                                          [send_piece, sent, total](std::size_t, httplib::DataSink& sink) {
                                            // done() writes the closing chunk, so it is called
                                            // only after the whole total. A cut reply gets 0 from
                                            // send_piece at its limit, and the connection closes
                                            // without that chunk.
                                            if (*sent >= total) {
                                              sink.done();
                                              return true;
                                            }
                                            const std::size_t count = send_piece(*sent, kChunk, sink);
                                            *sent += count;
                                            return count != 0;
                                          });
  }
};

ServiceHost::ServiceHost(Identity identity, int port) : impl_(std::make_unique<Impl>(identity)) {
  // The server is invalid when the certificate or key could not be loaded, and it could not serve
  // TLS then.
  if (!impl_->server.is_valid()) throw std::runtime_error("fake service: bad TLS identity");
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    impl_->handle(request, response);
  };
  for (const char* pattern : {".*"}) {
    impl_->server.Get(pattern, handler);
    impl_->server.Post(pattern, handler);
    impl_->server.Put(pattern, handler);
    impl_->server.Delete(pattern, handler);
    impl_->server.Patch(pattern, handler);
  }
  impl_->server.set_read_timeout(30, 0);
  impl_->server.set_write_timeout(30, 0);
  if (port == 0) {
    // Port 0 lets the system choose a free one. A given port may be one that a HeldPort has bound.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    port_ = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind");
  // Must come before the thread starts, because listening is what asks for the task queue.
  impl_->start_workers();
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and leave that loop running for good.
  wait_bound::until([this] { return impl_->server.is_running(); }, std::chrono::milliseconds(1));
  // The socket already listens after bind, so connections made before the accept loop runs wait in its
  // backlog.
}

ServiceHost::~ServiceHost() {
  stop();
}

// A second call returns early, since the thread is no longer joinable after the first. The flag is
// set under the mutex so that a reply about to sleep cannot miss it, and the sleepers are woken
// before the join, which would otherwise last as long as their delays.
void ServiceHost::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

void ServiceHost::route(const std::string& method, const std::string& path, Reply reply) {
  // A fixed reply becomes a handler that returns a copy of it, so the table holds one kind of
  // entry.
  route(method, path, Handler([reply](const Request&) { return reply; }));
}

void ServiceHost::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier route for the same method and path. A request already being answered keeps
  // the handler it copied.
  impl_->routes[{method, path}] = std::move(handler);
}

void ServiceHost::remove_route(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase({method, path});
}

std::vector<Request> ServiceHost::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<Request> ServiceHost::requests_to(const std::string& path) const {
  std::vector<Request> matching;
  for (auto& request : requests())
    if (request.path == path) matching.push_back(request);
  return matching;
}

void ServiceHost::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Counts body bytes of streamed replies only; a reply sent with set_content adds nothing.
std::uint64_t ServiceHost::streamed_bytes() const {
  return impl_->streamed.load();
}

std::string ServiceHost::origin() const {
  return loopback_origin(port_);
}

config::Settings ServiceHost::settings() const {
  // Starts from the compiled settings, so everything but the origin and the TLS roots stays as
  // built.
  config::Settings settings = config::compiled_settings();
  settings.service_origin = origin();
  settings.tls_roots_pem = test_ca_pem();
  return settings;
}

void ServiceHost::use_for_process() const {
  config::replace_settings_for_tests(settings());
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // The zeroed port asks the system for a free one, and getsockname then writes the chosen number
  // back into address. The socket is bound but does not listen, so connections are refused while
  // the number stays reserved.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The same option the host's sockets set, so that one of them can listen here later.
  const bool bound = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) == 0 &&
                     ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (!bound) {
    // The destructor does not run for a constructor that throws, so the socket has to be closed
    // here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("fake service: cannot hold a port");
  }
  port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
  ::close(fd_);
}

std::string HeldPort::origin() const {
  return loopback_origin(port_);
}

ServiceHost& process_host() {
  // The static is initialised once, even with several threads calling, so the process settings are
  // replaced a single time.
  static ServiceHost* host = [] {
    auto* made = new ServiceHost();  // never destroyed: background work may still be talking to it
    made->use_for_process();
    return made;
  }();
  return *host;
}

}  // namespace fake
