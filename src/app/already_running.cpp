#include "app/already_running.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "util/json.h"

namespace bridge::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> versionFrom(const http::response<http::string_body>& res) {
  if (res.result_int() != 200) return std::nullopt;
  auto body = util::parseJson(res.body());
  if (!body || !body->is_object()) return std::nullopt;
  auto ok = body->find("ok");
  if (ok == body->end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  auto v = body->find("bridgeVersion");
  return (v != body->end() && v->is_string()) ? v->get<std::string>() : std::string();
}

http::request<http::empty_body> healthRequest(int port) {
  http::request<http::empty_body> req{http::verb::get, "/v1/health", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  return req;
}

template <class Stream>
void exchange(Stream& stream, int port, std::optional<std::string>& out) {
  auto req = std::make_shared<http::request<http::empty_body>>(healthRequest(port));
  auto buf = std::make_shared<beast::flat_buffer>();
  auto res = std::make_shared<http::response<http::string_body>>();
  http::async_write(stream, *req, [&stream, req, buf, res, &out](beast::error_code ec, std::size_t) {
    if (ec) return;
    http::async_read(stream, *buf, *res, [buf, res, &out](beast::error_code ec2, std::size_t) {
      if (!ec2) out = versionFrom(*res);
    });
  });
}

std::optional<std::string> askPlain(int port, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::optional<std::string> out;
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](beast::error_code ec) {
                         if (!ec) exchange(stream, port, out);
                       });
  ioc.run();
  return out;
}

std::optional<std::string> askTLS(int port, const std::string& caFile, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx.load_verify_file(caFile, ec);
  if (ec) return std::nullopt;
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  std::optional<std::string> out;
  beast::get_lowest_layer(stream).expires_after(limit);
  beast::get_lowest_layer(stream).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](beast::error_code ec1) {
        if (ec1) return;
        stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec2) {
          if (!ec2) exchange(stream, port, out);
        });
      });
  ioc.run();
  return out;
}

}  // namespace

std::optional<std::string> bridgeAlreadyRunning(int port, const std::string& caFile,
                                                std::chrono::milliseconds limit) {
  try {
    if (auto v = askPlain(port, limit)) return v;
    if (!caFile.empty()) return askTLS(port, caFile, limit);
  } catch (const std::exception&) {
    // Any failure means no other copy answers.
  }
  return std::nullopt;
}

}  // namespace bridge::app
