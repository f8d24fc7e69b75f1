// The serving machinery: an Asio io_context with a few I/O threads, one
// coroutine per connection, a bounded worker pool for handlers that may block,
// the connection cap, idle and header time limits, and graceful shutdown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "server/json_body.h"
#include "server/server_impl.h"
#include "server/stream.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// GCC 12 miscompiles two forms around co_await, so neither appears here: a
// temporary with a destructor inside a co_await expression (destroyed twice),
// and a co_await inside an if or while condition (corrupts the frame).
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes of a following (pipelined) request kept while a handler runs.
constexpr std::size_t kMaxBuffered = 128 * 1024;
// Connections refused with 503 at the same time; beyond this they are simply closed.
constexpr int kMaxRefusing = 64;
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::chrono::milliseconds kAcceptBackoff{50};
constexpr std::chrono::milliseconds kForceWait{2000};

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
const std::string kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string busyAnswer() {
  Response w;
  writeErr(w, 503, "too_many_connections", "too many connections");
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(w.body.size()) + "\r\nConnection: close\r\n\r\n" + w.body;
}

// A fixed set of threads running handlers that may block. Stopping runs what is
// still queued (with cancelled contexts) and joins the threads.
class WorkerPool {
 public:
  void start(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this](std::stop_token st) { run(st); });
  }
  void submit(std::function<void()> job) {
    {
      util::MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notifyOne();
  }
  void stop() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();  // joins
  }

 private:
  void run(std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        util::MutexLock lock(mu_);
        cv_.wait(lock, st, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_;
};

// Wakes a coroutine waiting on its timer, from any thread: the flag says a wake
// is due, and moving the timer's expiry into the past (on the connection's
// strand) ends a wait already started and one that starts later alike, since a
// wait's start may itself be posted and so come after the wake.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  explicit Wake(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify() {
    flag_.store(true);
    asio::post(timer_.get_executor(),
               [self = shared_from_this()] { self->timer_.expires_at(SteadyClock::time_point::min()); });
  }
  bool consume() { return flag_.exchange(false); }
  asio::steady_timer& timer() { return timer_; }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> flag_{false};
};

enum class Phase { Waiting, Busy, Streaming };

// One connection. Everything but stop is touched only on its strand.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::stop_source stop;  // the requests' contexts: client gone, or shutdown gave up waiting
  Phase phase = Phase::Waiting;
  bool closeAfter = false;
  bool peerClosed = false;
  std::shared_ptr<Wake> wake;  // of the running pool job or stream
  std::string remote;
};

std::string formatRemote(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  const auto a = ep.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

Request toRequest(const http::request<http::string_body>& m, const std::string& remote) {
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.remoteAddr = remote;
  return r;
}

bool isParseError(const boost::system::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

bool safeHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

void runHandler(const Handler& h, const Request& req, Response& resp, const util::Context& ctx, const log::Logger& log) {
  try {
    h(req, resp, ctx);
  } catch (const std::exception& e) {
    resp = Response{};
    writeErr(resp, 500, "internal_error", "internal error");
    log.error("http_handler_failed", {{"path", req.path}, {"err", e.what()}});
  } catch (...) {
    resp = Response{};
    writeErr(resp, 500, "internal_error", "internal error");
    log.error("http_handler_failed", {{"path", req.path}, {"err", "unknown exception"}});
  }
}

class TransportImpl;

// The connection as a streaming handler sees it.
class StreamImpl final : public Stream {
 public:
  StreamImpl(TransportImpl& t, std::shared_ptr<Conn> c, const Request& req)
      : t_(t), c_(std::move(c)), req_(req), wake_(std::make_shared<Wake>(c_->stream.get_executor())),
        ctx_(c_->stop.get_token()) {}

  asio::awaitable<void> respond(Response w) override;
  asio::awaitable<bool> begin(Response head) override;
  asio::awaitable<bool> write(std::string data) override;
  asio::awaitable<void> waitFor(SteadyClock::duration d) override;
  std::function<void()> waker() override {
    return [w = std::weak_ptr<Wake>(wake_)] {
      if (auto s = w.lock()) s->notify();
    };
  }
  bool cancelled() const override { return c_->stop.stop_requested(); }
  const util::Context& context() const override { return ctx_; }

  const std::shared_ptr<Wake>& wake() const { return wake_; }
  bool begun() const { return begun_; }
  bool answered() const { return answered_; }
  bool gone() const { return gone_; }

 private:
  void markGone() {
    gone_ = true;
    c_->peerClosed = true;
    c_->stop.request_stop();
  }

  TransportImpl& t_;
  std::shared_ptr<Conn> c_;
  const Request& req_;
  std::shared_ptr<Wake> wake_;
  util::Context ctx_;
  bool begun_ = false;
  bool answered_ = false;
  bool gone_ = false;
  std::array<char, 512> scratch_{};
};

class TransportImpl final : public Transport {
 public:
  explicit TransportImpl(Server::Impl& s) : srv_(s), ioc_(std::max(1, s.opts.ioThreads)) {}
  ~TransportImpl() override { stop(); }

  util::Status start() override;
  void stop() override;
  int port() const override { return srv_.port.load(); }
  std::size_t openConnections() const override { return open_.load(); }

  asio::awaitable<bool> writeResponse(Conn& c, const Request& req, Response& w, bool keep);
  // Writes a response whose body is w.sharedBody, without copying it.
  asio::awaitable<bool> writeShared(Conn& c, Response& w, bool keep);
  asio::awaitable<bool> writeRaw(Conn& c, const std::string& text);
  const ServeOptions& opts() const { return srv_.opts; }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> refuseBusy(tcp::socket s);
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  asio::awaitable<bool> runOnPool(std::shared_ptr<Conn> c, beast::flat_buffer& buf, const Handler& h, Request& req,
                                  Response& resp);
  asio::awaitable<void> runStream(std::shared_ptr<Conn> c, Request& req, const StreamRoute& route);
  asio::awaitable<void> closeConn(Conn& c);
  void finished(const std::shared_ptr<Conn>& c);
  // Asks every open connection to end (force: now); runs on each connection's strand.
  void signalAll(bool force);
  bool waitEmpty(std::chrono::milliseconds d);

  Server::Impl& srv_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{asio::make_strand(ioc_)};
  std::vector<std::jthread> ioThreads_;
  WorkerPool pool_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<int> refusing_{0};
  std::once_flag stopOnce_;

  util::Mutex mu_;
  util::CondVar cv_;
  std::set<std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
};

// ---- Stream ----------------------------------------------------------------------------

asio::awaitable<void> StreamImpl::respond(Response w) {
  if (begun_ || answered_) co_return;
  answered_ = true;
  const bool written = co_await t_.writeResponse(*c_, req_, w, false);
  if (!written) markGone();
}

asio::awaitable<bool> StreamImpl::begin(Response head) {
  if (begun_ || answered_ || gone_ || cancelled()) co_return false;
  begun_ = true;
  http::response<http::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(head.status));
  for (const auto& [k, v] : head.headers) {
    if (safeHeaderValue(k) && safeHeaderValue(v)) res.insert(k, v);
  }
  res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  c_->stream.expires_after(t_.opts().writeTimeout);
  auto [ec, n] = co_await http::async_write_header(c_->stream, sr, kNoThrow);
  c_->stream.expires_never();
  if (ec) {
    markGone();
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> StreamImpl::write(std::string data) {
  if (!begun_ || gone_ || cancelled()) co_return false;
  if (data.empty()) co_return true;  // an empty chunk would end the body
  const auto chunk = http::make_chunk(asio::buffer(data));
  auto [ec, n] = co_await asio::async_write(c_->stream, chunk, kNoThrow);
  if (ec) {
    markGone();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> StreamImpl::waitFor(SteadyClock::duration d) {
  if (cancelled() || gone_ || wake_->consume()) co_return;
  wake_->timer().expires_after(d);
  // Reading at the same time notices a client that goes away while nothing is sent.
  auto timed = wake_->timer().async_wait(kNoThrow);
  auto peer = c_->stream.socket().async_read_some(asio::buffer(scratch_), kNoThrow);
  auto r = co_await (std::move(timed) || std::move(peer));
  if (r.index() == 1 && std::get<0>(std::get<1>(r))) markGone();  // bytes a client sends are ignored
  wake_->consume();
}

// ---- Serving ---------------------------------------------------------------------------

util::Status TransportImpl::start() {
  platform::raiseOpenFileLimit();
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(srv_.opts.address, ec);
  if (ec) return util::fail("listen: bad address " + srv_.opts.address);
  const bool behindFront = srv_.opts.listenPort >= 0;
  const int bindPort = behindFront ? srv_.opts.listenPort : srv_.cfg.Port;
  const tcp::endpoint ep(addr, static_cast<unsigned short>(bindPort));
  const std::string where = "listen tcp " + srv_.opts.address + ":" + std::to_string(bindPort);
  if (acceptor_.open(ep.protocol(), ec); ec) return util::fail(where + ": socket: " + ec.message());
  // Rebound at once after a restart; never shared with another program.
  (void)platform::claimListenAddress(static_cast<std::uintptr_t>(acceptor_.native_handle()));
  if (acceptor_.bind(ep, ec); ec) {
    acceptor_.close();
    const bool inUse = ec == asio::error::address_in_use;
    return util::fail(where + ": bind: " + ec.message(), inUse ? "address_in_use" : "");
  }
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
    acceptor_.close();
    return util::fail(where + ": listen: " + ec.message());
  }
  srv_.listenPort = acceptor_.local_endpoint(ec).port();
  if (!behindFront) srv_.port = srv_.listenPort.load();

  pool_.start(std::max(1, srv_.opts.workerThreads));
  work_.emplace(ioc_.get_executor());
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [this](std::exception_ptr e) {
    if (e) srv_.log.error("http_accept_failed", {{"err", "accept loop ended by an exception"}});
  });
  for (int i = 0; i < std::max(1, srv_.opts.ioThreads); ++i) {
    ioThreads_.emplace_back([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          srv_.log.error("http_io_failed", {{"err", e.what()}});
        }
      }
    });
  }
  started_ = true;
  return util::ok();
}

asio::awaitable<void> TransportImpl::acceptLoop() {
  asio::steady_timer backoff(acceptor_.get_executor());
  for (;;) {
    const asio::any_io_executor strand = asio::make_strand(ioc_);
    auto [ec, sock] = co_await acceptor_.async_accept(strand, kNoThrow);
    if (stopping_.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      // Out of file handles or a similar passing condition: wait instead of spinning.
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    if (open_.load() >= srv_.opts.maxConnections) {
      if (refusing_.load() < kMaxRefusing) {
        auto ex = sock.get_executor();
        asio::co_spawn(ex, refuseBusy(std::move(sock)), [](std::exception_ptr) {});
      }
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(sock));
    c->remote = formatRemote(c->stream.socket());
    {
      util::MutexLock lock(mu_);
      conns_.insert(c);
      ++open_;
    }
    asio::co_spawn(c->stream.get_executor(), session(c), [this, c](std::exception_ptr e) {
      if (e) srv_.log.error("http_session_failed", {{"err", "connection ended by an exception"}});
      finished(c);
    });
  }
}

asio::awaitable<void> TransportImpl::refuseBusy(tcp::socket s) {
  ++refusing_;
  static const std::string answer = busyAnswer();
  beast::tcp_stream st(std::move(s));
  st.expires_after(std::chrono::seconds(1));
  auto [ec, n] = co_await asio::async_write(st, asio::buffer(answer), kNoThrow);
  boost::system::error_code ignored;
  st.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Read what the client sent, so that closing does not reset the answer away.
  std::array<char, 4096> scratch{};
  for (int i = 0; !ec && i < 64; ++i) {
    std::tie(ec, n) = co_await st.async_read_some(asio::buffer(scratch), kNoThrow);
  }
  st.close();
  --refusing_;
}

void TransportImpl::finished(const std::shared_ptr<Conn>& c) {
  {
    util::MutexLock lock(mu_);
    conns_.erase(c);
    --open_;
  }
  cv_.notifyAll();
}

asio::awaitable<bool> TransportImpl::writeRaw(Conn& c, const std::string& text) {
  c.stream.expires_after(srv_.opts.writeTimeout);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(text), kNoThrow);
  c.stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> TransportImpl::writeResponse(Conn& c, const Request& req, Response& w, bool keep) {
  if (w.sharedBody && req.method != "HEAD") co_return co_await writeShared(c, w, keep);
  http::response<http::string_body> res;
  res.version(11);
  res.result(w.status >= 100 && w.status <= 999 ? static_cast<unsigned>(w.status) : 500u);
  for (const auto& [k, v] : w.headers) {
    if (safeHeaderValue(k) && safeHeaderValue(v)) res.insert(k, v);
  }
  res.keep_alive(keep);
  const bool bodyless = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
  if (!bodyless) {
    res.content_length(w.body.size());
    res.body() = std::move(w.body);
  }
  c.stream.expires_after(srv_.opts.writeTimeout);
  boost::system::error_code ec;
  if (bodyless || req.method == "HEAD") {
    http::response_serializer<http::string_body> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(c.stream, sr, kNoThrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(c.stream, res, kNoThrow);
  }
  c.stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> TransportImpl::writeShared(Conn& c, Response& w, bool keep) {
  // The body stays alive in w.sharedBody until the write ends.
  const std::shared_ptr<const std::string> body = w.sharedBody;
  http::response<http::span_body<const char>> res;
  res.version(11);
  res.result(w.status >= 200 && w.status <= 999 ? static_cast<unsigned>(w.status) : 500u);
  for (const auto& [k, v] : w.headers) {
    if (safeHeaderValue(k) && safeHeaderValue(v)) res.insert(k, v);
  }
  res.keep_alive(keep);
  res.body() = std::span<const char>(body->data(), body->size());
  res.content_length(body->size());
  c.stream.expires_after(srv_.opts.writeTimeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, kNoThrow);
  c.stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> TransportImpl::runOnPool(std::shared_ptr<Conn> c, beast::flat_buffer& buf, const Handler& h,
                                               Request& req, Response& resp) {
  struct Job {
    Request req;
    Response resp;
    std::atomic<bool> done{false};
  };
  auto job = std::make_shared<Job>();
  job->req = std::move(req);
  auto wake = std::make_shared<Wake>(c->stream.get_executor());
  c->wake = wake;
  const util::Context ctx(c->stop.get_token());
  pool_.submit([job, wake, ctx, h = &h, log = &srv_.log] {
    runHandler(*h, job->req, job->resp, ctx, *log);
    job->done.store(true);
    wake->notify();
  });

  // Wait for the handler. A read runs meanwhile, to notice a client that goes
  // away; its completion always runs (also when cancelled), so bytes of a
  // pipelined request that it got are kept, never dropped.
  struct Watch {
    std::array<char, kReadChunk> data{};
    std::size_t n = 0;
    boost::system::error_code ec;
    bool pending = false;
  };
  auto watch = std::make_shared<Watch>();
  bool reading = true;
  bool gone = false;
  bool cancelled = false;
  for (;;) {
    if (!watch->pending && (watch->n > 0 || watch->ec)) {
      if (watch->n > 0) {
        auto room = buf.prepare(watch->n);
        asio::buffer_copy(room, asio::buffer(watch->data.data(), watch->n));
        buf.commit(watch->n);
        if (buf.size() >= kMaxBuffered) reading = false;
      } else if (watch->ec != asio::error::operation_aborted) {
        gone = true;  // closed or reset
        reading = false;
        c->peerClosed = true;
        c->stop.request_stop();
      }
      watch->n = 0;
      watch->ec = {};
    }
    const bool done = job->done.load();
    if (done && !watch->pending) break;
    if (done && !cancelled) {
      boost::system::error_code ignored;
      c->stream.socket().cancel(ignored);  // the read's completion wakes us
      cancelled = true;
    }
    if (!done && reading && !watch->pending) {
      watch->pending = true;
      c->stream.socket().async_read_some(asio::buffer(watch->data),
                                         [watch, wake](const boost::system::error_code& ec, std::size_t n) {
                                           watch->ec = ec;
                                           watch->n = n;
                                           watch->pending = false;
                                           wake->notify();
                                         });
    }
    if (!wake->consume()) {
      wake->timer().expires_at(SteadyClock::time_point::max());
      co_await wake->timer().async_wait(kNoThrow);
      wake->consume();
    }
  }
  c->wake.reset();
  req = std::move(job->req);
  resp = std::move(job->resp);
  co_return !gone;
}

asio::awaitable<void> TransportImpl::runStream(std::shared_ptr<Conn> c, Request& req, const StreamRoute& route) {
  c->phase = Phase::Streaming;
  StreamImpl s(*this, c, req);
  c->wake = s.wake();
  if (stopping_.load()) c->stop.request_stop();
  try {
    co_await route.run(req, s);
  } catch (const std::exception& e) {
    srv_.log.error("http_stream_failed", {{"path", req.path}, {"err", e.what()}});
  }
  c->wake.reset();
  if (s.begun() && !s.gone() && !stopping_.load()) {
    c->stream.expires_after(std::chrono::seconds(1));
    const auto last = http::make_chunk_last();
    co_await asio::async_write(c->stream, last, kNoThrow);
  } else if (!s.begun() && !s.answered() && !s.gone()) {
    Response w;
    writeErr(w, 500, "no_stream", "streaming unsupported");
    co_await writeResponse(*c, req, w, false);
  }
}

asio::awaitable<void> TransportImpl::closeConn(Conn& c) {
  boost::system::error_code ignored;
  auto& sock = c.stream.socket();
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    if (!c.peerClosed) {
      // Let the client read the answer before the connection goes: closing with
      // unread input would reset it away.
      c.stream.expires_after(kLinger);
      std::array<char, 4096> scratch{};
      std::size_t total = 0;
      while (total < kMaxBodyBytes) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), kNoThrow);
        if (ec) break;
        total += n;
      }
    }
  }
  c.stream.close();
}

asio::awaitable<void> TransportImpl::session(std::shared_ptr<Conn> c) {
  const ServeOptions& o = srv_.opts;
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    c->phase = Phase::Waiting;
    if (stopping_.load()) break;
    if (!first && buf.size() == 0) {
      // A kept-alive connection may rest between requests, but not for ever.
      c->stream.expires_after(o.idleTimeout);
      auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kReadChunk), kNoThrow);
      if (ec) {
        c->peerClosed = true;
        break;
      }
      buf.commit(n);
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(o.headerLimit));
    // The body's limit is checked after the header: a declared length over it is
    // answered (not refused as a broken request), the body left unread.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    c->stream.expires_after(o.headerTimeout);
    auto [hec, hn] = co_await http::async_read_header(c->stream, buf, parser, kNoThrow);
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await writeRaw(*c, kHeaderTooLarge);
      } else if (isParseError(hec)) {
        co_await writeRaw(*c, kBadRequest);
      } else {
        c->peerClosed = true;  // closed, reset or timed out: nothing more to say
      }
      break;
    }
    c->phase = Phase::Busy;
    Request req = toRequest(parser.get(), c->remote);
    bool keep = parser.get().keep_alive();

    if (const auto len = parser.content_length(); len && *len > kMaxBodyBytes) {
      req.bodyTooLarge = true;  // not read; the connection cannot be reused
      keep = false;
    } else if (!parser.is_done()) {
      parser.body_limit(kMaxBodyBytes);
      if (beast::iequals(req.header("Expect"), "100-continue")) {
        const bool sent = co_await writeRaw(*c, kContinue);
        if (!sent) break;
      }
      c->stream.expires_after(o.bodyTimeout);
      auto [bec, bn] = co_await http::async_read(c->stream, buf, parser, kNoThrow);
      if (bec == http::error::body_limit) {
        req.bodyTooLarge = true;
        keep = false;
      } else if (bec) {
        c->peerClosed = true;
        break;
      } else {
        req.body = std::move(parser.get().body());
      }
    } else {
      req.body = std::move(parser.get().body());
    }
    c->stream.expires_never();

    Response resp;
    if (!srv_.refuseHost(req, resp)) {
      const RouteEntry& route = srv_.route(req.path);
      if (route.stream) {
        co_await runStream(c, req, *route.stream);
        break;
      }
      if (route.exec == Exec::Inline) {
        runHandler(route.handler, req, resp, util::Context(c->stop.get_token()), srv_.log);
      } else {
        const bool stayed = co_await runOnPool(c, buf, route.handler, req, resp);
        if (!stayed) break;  // the client went away
      }
    }
    keep = keep && !resp.closeAfter && !c->closeAfter && !stopping_.load();
    const bool written = co_await writeResponse(*c, req, resp, keep);
    if (!written) {
      c->peerClosed = true;
      break;
    }
    if (!keep) break;
  }
  co_await closeConn(*c);
}

void TransportImpl::signalAll(bool force) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    util::MutexLock lock(mu_);
    all.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : all) {
    asio::post(c->stream.get_executor(), [c, force] {
      boost::system::error_code ignored;
      switch (c->phase) {
        case Phase::Waiting:
          c->stream.close();  // between requests: nothing is lost
          break;
        case Phase::Busy:
          if (force) {
            c->stop.request_stop();
            c->stream.socket().cancel(ignored);
            c->stream.close();
          } else {
            c->closeAfter = true;  // answer, then close
          }
          break;
        case Phase::Streaming:
          c->stop.request_stop();
          if (c->wake) c->wake->notify();
          c->stream.socket().cancel(ignored);  // also ends a write a silent client blocks
          if (force) c->stream.close();
          break;
      }
    });
  }
}

bool TransportImpl::waitEmpty(std::chrono::milliseconds d) {
  util::MutexLock lock(mu_);
  return cv_.waitFor(lock, d, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return conns_.empty(); });
}

void TransportImpl::stop() {
  std::call_once(stopOnce_, [this] {
    if (!started_.load()) return;
    stopping_ = true;
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    signalAll(false);
    if (!waitEmpty(srv_.opts.shutdownGrace)) {
      srv_.log.warn("http_shutdown_forced", {{"open", openConnections()}});
      signalAll(true);
      waitEmpty(kForceWait);
    }
    pool_.stop();
    work_.reset();
    ioc_.stop();
    ioThreads_.clear();  // joins
  });
}

}  // namespace

std::unique_ptr<Transport> makeTransport(Server::Impl& server) { return std::make_unique<TransportImpl>(server); }

}  // namespace bridge::server
