#include "server/tls_front.h"
#include "util/mutex.h"
#include "platform/net.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace bridge::server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using TlsSocket = ssl::stream<tcp::socket>;

// One browser connection: its TLS side and the plain side towards the server.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(tcp::socket s, ssl::context& ctx) : tls(std::move(s), ctx), plain(tls.get_executor()) {}
  TlsSocket tls;
  tcp::socket plain;

  void close() {
    error_code ignored;
    tls.lowest_layer().close(ignored);
    plain.close(ignored);
  }
};

// Copies bytes one way until either side ends, then closes both.
template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Pipe> p, From& from, To& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  p->close();
}

}  // namespace

struct TlsFront::Impl {
  explicit Impl(Options o) : opts(std::move(o)), ctx(ssl::context::tls_server), acceptor(ioc) {}

  asio::awaitable<void> serve(std::shared_ptr<Pipe> p) {
    error_code ec;
    asio::steady_timer limit(ioc);
    limit.expires_after(opts.handshakeTimeout);
    limit.async_wait([p](error_code e) {
      if (!e) p->close();
    });
    co_await p->tls.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    if (ec) {
      p->close();
      co_return;
    }
    const tcp::endpoint backend(asio::ip::make_address(opts.address), static_cast<unsigned short>(opts.backendPort));
    co_await p->plain.async_connect(backend, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      p->close();
      co_return;
    }
    asio::co_spawn(ioc, pump(p, p->plain, p->tls), asio::detached);
    co_await pump(p, p->tls, p->plain);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      auto p = std::make_shared<Pipe>(std::move(s), ctx);
      {
        util::MutexLock lock(mu);
        for (auto it = pipes.begin(); it != pipes.end();) it = it->expired() ? pipes.erase(it) : std::next(it);
        if (pipes.size() >= opts.maxConnections) {
          p->close();
          continue;
        }
        pipes.insert(p);
      }
      asio::co_spawn(ioc, serve(p), asio::detached);
    }
  }

  Options opts;
  ssl::context ctx;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::atomic<int> port{0};
  util::Mutex mu;
  std::set<std::weak_ptr<Pipe>, std::owner_less<std::weak_ptr<Pipe>>> pipes;
  std::thread thread;
  bool started = false;
};

TlsFront::TlsFront(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TlsFront::~TlsFront() { Stop(); }

util::Status TlsFront::Start() {
  Impl& d = *impl_;
  error_code ec;
  d.ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  d.ctx.use_certificate_chain_file(d.opts.certFile, ec);
  if (ec) return util::fail("tls: certificate " + d.opts.certFile + ": " + ec.message());
  d.ctx.use_private_key_file(d.opts.keyFile, ssl::context::pem, ec);
  if (ec) return util::fail("tls: key " + d.opts.keyFile + ": " + ec.message());

  const auto addr = asio::ip::make_address(d.opts.address, ec);
  if (ec) return util::fail("listen: bad address " + d.opts.address);
  const tcp::endpoint ep(addr, static_cast<unsigned short>(d.opts.port));
  const std::string where = "listen tcp " + d.opts.address + ":" + std::to_string(d.opts.port);
  if (d.acceptor.open(ep.protocol(), ec); ec) return util::fail(where + ": socket: " + ec.message());
  // Rebound at once after a restart; never shared with another program.
  (void)platform::claimListenAddress(static_cast<std::uintptr_t>(d.acceptor.native_handle()));
  if (d.acceptor.bind(ep, ec); ec) {
    d.acceptor.close();
    return util::fail(where + ": bind: " + ec.message(), ec == asio::error::address_in_use ? "address_in_use" : "");
  }
  if (d.acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    d.acceptor.close();
    return util::fail(where + ": listen: " + ec.message());
  }
  d.port = d.acceptor.local_endpoint(ec).port();
  asio::co_spawn(d.ioc, d.acceptLoop(), asio::detached);
  d.thread = std::thread([&d] {
    try {
      d.ioc.run();
    } catch (...) {
      // A failed connection must never end the program.
    }
  });
  d.started = true;
  return {};
}

int TlsFront::Port() const { return impl_->port.load(); }

void TlsFront::Stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.started = false;
  asio::post(d.ioc, [&d] {
    error_code ignored;
    d.acceptor.close(ignored);
    util::MutexLock lock(d.mu);
    for (auto& w : d.pipes) {
      if (auto p = w.lock()) p->close();
    }
    d.ioc.stop();
  });
  if (d.thread.joinable()) d.thread.join();
}

}  // namespace bridge::server
