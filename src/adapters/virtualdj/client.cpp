#include "adapters/virtualdj/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <utility>

#include "adapters/virtualdj/protocol.h"

namespace bridge::adapters::virtualdj {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// One TCP connection with its own I/O context, driven by the calling thread.
struct Client::Conn {
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::string key;  // host:port
  bool reused = false;
};

namespace {

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr std::size_t kIdleKept = 2;
constexpr std::size_t kRawRead = 128;

std::string hostPort(const std::string& host, int port) {
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Why a wait ended early: the caller cancelled, or the caller's deadline passed.
enum class Cut { none, canceled, deadline };

// The deadline of one exchange: the client's own limit, or the caller's earlier one.
struct Limit {
  SteadyClock::time_point at;
  bool callers = false;  // the caller's deadline is the binding one
};

Limit limitFor(const util::Context& ctx, std::chrono::milliseconds limit) {
  Limit l{SteadyClock::now() + limit, false};
  if (ctx.deadline() && *ctx.deadline() <= l.at) l = Limit{*ctx.deadline(), true};
  return l;
}

// Runs the context's handlers until none is left, cancelling the stream's (and the
// resolver's) operations when the caller's stop token is triggered meanwhile.
template <class Cancel>
void runCancellable(asio::io_context& ioc, const util::Context& ctx, Cancel cancel) {
  {
    std::stop_callback onStop(ctx.stopToken(), [&ioc, cancel] { asio::post(ioc, cancel); });
    ioc.restart();
    ioc.run();
  }
  // A cancellation posted after the last operation finished is drained here, harmlessly.
  ioc.restart();
  ioc.poll();
}

util::Error timeoutError(const std::string& what, const util::Context& ctx, const Limit& limit,
                         std::chrono::milliseconds own) {
  if (ctx.stopToken().stop_requested()) return util::Error(what + ": context canceled", std::string(util::kCanceled));
  if (limit.callers) return util::Error(what + ": context deadline exceeded", std::string(util::kDeadlineExceeded));
  return util::Error(what + ": timed out after " + compactDuration(own), std::string(kTimeoutCode));
}

// The failure of an operation that ended with ec.
util::Error failureOf(const std::string& what, const error_code& ec, const util::Context& ctx, const Limit& limit,
                      std::chrono::milliseconds own) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::timed_out) {
    return timeoutError(what, ctx, limit, own);
  }
  if (ec == asio::error::connection_refused) {
    return util::Error(what + ": connection refused", std::string(kRefusedCode));
  }
  return util::Error(what + ": " + ec.message());
}

// A failure that happened before the request was written whole: marked as never sent,
// unless it is a time-out or a refusal, which keep their own codes.
util::Error notSent(util::Error err) {
  if (!err.code().empty()) return err;
  return util::Error(err.message(), std::string(kNotSentCode));
}

bool closedByPeer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == http::error::partial_message;
}

// Resolves host and connects the stream to it within the limit.
error_code dial(Client::Conn& c, const std::string& host, int port, const util::Context& ctx, const Limit& limit) {
  error_code result;
  error_code parseEc;
  const auto addr = asio::ip::make_address(host, parseEc);
  c.stream.expires_at(limit.at);
  if (!parseEc) {
    c.stream.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                           [&](const error_code& ec) { result = ec; });
    runCancellable(c.ioc, ctx, [&c] { c.stream.cancel(); });
    return result;
  }
  tcp::resolver resolver(c.ioc);
  asio::steady_timer timer(c.ioc, limit.at);
  bool resolveTimedOut = false;
  timer.async_wait([&](const error_code& ec) {
    if (!ec) {
      resolveTimedOut = true;
      resolver.cancel();
    }
  });
  resolver.async_resolve(host, std::to_string(port), [&](const error_code& ec, tcp::resolver::results_type eps) {
    timer.cancel();
    if (ec) {
      result = resolveTimedOut ? error_code(beast::error::timeout) : ec;
      return;
    }
    c.stream.async_connect(eps, [&](const error_code& ec2, const tcp::endpoint&) { result = ec2; });
  });
  runCancellable(c.ioc, ctx, [&c, &resolver, &timer] {
    resolver.cancel();
    timer.cancel();
    c.stream.cancel();
  });
  return result;
}

// True when a kept-open connection is still usable: the plugin has neither closed
// it nor sent anything unasked.
bool stillOpen(Client::Conn& c) {
  auto& sock = c.stream.socket();
  if (!sock.is_open() || c.buffer.size() != 0) return false;
  error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return false;
  std::array<char, 1> probe{};
  sock.receive(asio::buffer(probe), tcp::socket::message_peek, ec);
  error_code ignored;
  sock.non_blocking(false, ignored);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

std::string compactDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  return formatFloat(static_cast<double>(ms) / 1000.0) + "s";
}

Client::Client(std::chrono::milliseconds limit, bool keepAlive) : limit_(limit), keepAlive_(keepAlive) {}

Client::~Client() = default;

std::unique_ptr<Client::Conn> Client::takeIdle(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> dead;  // closed after the lock is released
  util::MutexLock lock(mu_);
  while (true) {
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return c->key == key; });
    if (it == idle_.rend()) return nullptr;
    auto conn = std::move(*it);
    idle_.erase(std::next(it).base());
    if (stillOpen(*conn)) return conn;
    dead.push_back(std::move(conn));
  }
}

void Client::putIdle(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> dropped;
  util::MutexLock lock(mu_);
  if (idle_.size() >= kIdleKept) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(conn));
}

void Client::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> closing;
  util::MutexLock lock(mu_);
  closing.swap(idle_);
}

TransportStats Client::Stats() const {
  util::MutexLock lock(mu_);
  return stats_;
}

util::Result<HttpAnswer> Client::Get(const util::Context& ctx, const std::string& host, int port,
                                     const std::string& target, const std::string& authorization,
                                     bool replayable) {
  const std::string key = hostPort(host, port);
  const std::string what = "GET http://" + key + target;
  const Limit limit = limitFor(ctx, limit_);

  if (ctx.stopToken().stop_requested()) return std::unexpected(timeoutError(what, ctx, limit, limit_));

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    if (keepAlive_ && attempt == 0) conn = takeIdle(key);
    if (conn) {
      conn->reused = true;
    } else {
      conn = std::make_unique<Conn>();
      conn->key = key;
      const error_code ec = dial(*conn, host, port, ctx, limit);
      if (ec) return std::unexpected(notSent(failureOf(what, ec, ctx, limit, limit_)));
      util::MutexLock lock(mu_);
      ++stats_.connections;
    }

    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, key);
    req.set(http::field::authorization, authorization);
    req.set(http::field::user_agent, "bellwick-bridge");
    req.keep_alive(keepAlive_);

    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    error_code writeEc;
    error_code readEc;
    bool wrote = false;
    conn->stream.expires_at(limit.at);
    {
      util::MutexLock lock(mu_);
      ++stats_.requests;
    }
    Conn& c = *conn;
    http::async_write(c.stream, req, [&](const error_code& ec, std::size_t) {
      writeEc = ec;
      if (ec) return;
      wrote = true;
      http::async_read(c.stream, c.buffer, parser, [&](const error_code& ec2, std::size_t) { readEc = ec2; });
    });
    runCancellable(c.ioc, ctx, [&c] { c.stream.cancel(); });

    const error_code ec = writeEc ? writeEc : readEc;
    if (ec) {
      const bool stale = conn->reused && closedByPeer(ec) && !parser.got_some();
      if (stale && attempt == 0 && (replayable || !wrote) && !ctx.done() && SteadyClock::now() < limit.at) {
        continue;  // the plugin closed the kept-open connection: send again on a fresh one
      }
      util::Error err = failureOf(what, ec, ctx, limit, limit_);
      return std::unexpected(wrote ? std::move(err) : notSent(std::move(err)));
    }

    auto res = parser.release();
    HttpAnswer answer{static_cast<int>(res.result_int()), std::move(res.body())};
    if (keepAlive_ && res.keep_alive() && conn->buffer.size() == 0) {
      conn->stream.expires_never();
      putIdle(std::move(conn));
    }
    return answer;
  }
}

int RawStatus(const util::Context& ctx, const std::string& host, int port, const std::string& target,
              const std::string& token, std::chrono::milliseconds limit) {
  if (ctx.stopToken().stop_requested()) return 0;
  Client::Conn c;
  const Limit dialLimit = limitFor(ctx, limit);
  if (dial(c, host, port, ctx, dialLimit)) return 0;

  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostPort(host, port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  std::array<char, kRawRead> buf{};
  std::size_t got = 0;
  const Limit rest = limitFor(ctx, limit);
  c.stream.expires_at(rest.at);
  std::function<void()> readMore;
  readMore = [&] {
    c.stream.async_read_some(asio::buffer(buf.data() + got, buf.size() - got),
                             [&](const error_code& ec, std::size_t n) {
                               got += n;
                               if (!ec && got < buf.size()) readMore();
                             });
  };
  bool wrote = false;
  asio::async_write(c.stream, asio::buffer(request), [&](const error_code& ec, std::size_t) {
    if (ec) return;
    wrote = true;
    readMore();
  });
  runCancellable(c.ioc, ctx, [&c] { c.stream.cancel(); });
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
  if (!wrote) return 0;
  return statusOfRawAnswer(std::string_view(buf.data(), got));
}

}  // namespace bridge::adapters::virtualdj
