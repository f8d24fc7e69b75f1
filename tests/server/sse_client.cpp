/*
 * Bytes pass through three stages: recv fills raw_, decodeChunks strips the chunk framing into
 * text_, and next cuts text_ at blank lines into frames. The constructor connects, sends the
 * request and reads the head in one go, and each early return leaves status_ at 0, so a zero
 * status means that one of those steps failed. An answer that is not chunked is read into body_
 * there, and next then yields nothing.
 */
#include "server/sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bridge::server::testing {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

SseStream::SseStream(int port, std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers,
                     int recvTimeoutSec, int recvBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{recvTimeoutSec, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // This has to come before connect, because TCP agrees on the window scale during the handshake.
  if (recvBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return;
  }
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  std::string_view rest = req;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. One send may take only part of the request, hence the loop.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!fillRaw()) return;
  }
  const std::string head = raw_.substr(0, end);
  // The last recv may have brought body bytes along with the head, so only the head and its
  // four-byte terminator are removed.
  raw_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  const auto sp = statusLine.find(' ');
  if (sp == std::string::npos) return;
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header line has no CRLF of its own, because head stops before the blank line.
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers_.emplace_back(line.substr(0, colon), value);
  }
  const auto te = header("Transfer-Encoding");
  chunked_ = te && lower(*te) == "chunked";
  if (!chunked_) {
    const std::size_t n = std::strtoul(header("Content-Length").value_or("0").c_str(), nullptr, 10);
    while (raw_.size() < n) {
      if (!fillRaw()) break;
    }
    body_ = raw_.substr(0, n);
    raw_.erase(0, n);
    ended_ = true;
  }
  // For "HTTP/1.1 200 OK" sp is 8, and atoi reads from index 9 up to the next space, giving 200.
  status_ = std::atoi(statusLine.c_str() + sp + 1);
}

SseStream::~SseStream() { close(); }

void SseStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second close harmless, such as the destructor's after an explicit one, and
  // makes fillRaw return false.
  fd_ = -1;
}

std::optional<std::string> SseStream::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

bool SseStream::fillRaw() {
  if (fd_ < 0) return false;
  char tmp[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive time-out reports EAGAIN and leaves peerClosed_ false, which is how waitEnded tells
    // silence from an end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) peerClosed_ = true;
    if (n <= 0) return false;
    raw_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

bool SseStream::decodeChunks() {
  bool any = false;
  for (;;) {
    const auto lineEnd = raw_.find("\r\n");
    if (lineEnd == std::string::npos) return any;
    const std::size_t size = std::strtoul(raw_.substr(0, lineEnd).c_str(), nullptr, 16);
    if (size == 0) {
      ended_ = true;
      raw_.clear();
      return true;
    }
    // A chunk is taken only with its closing CRLF: "5\r\nhello\r\n" has lineEnd 1 and needs 1 + 2
    // + 5 + 2 = 10 bytes.
    if (raw_.size() < lineEnd + 2 + size + 2) return any;
    text_.append(raw_, lineEnd + 2, size);
    raw_.erase(0, lineEnd + 2 + size + 2);
    any = true;
  }
}

std::optional<SseFrame> SseStream::next() {
  if (!chunked_) return std::nullopt;
  for (;;) {
    if (const auto end = text_.find("\n\n"); end != std::string::npos) {
      SseFrame f;
      f.raw = text_.substr(0, end + 2);
      text_.erase(0, end + 2);
      std::size_t pos = 0;
      while (pos < f.raw.size()) {
        std::size_t nl = f.raw.find('\n', pos);
        const std::string line = f.raw.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
        if (line.rfind("data: ", 0) == 0) f.data = line.substr(6);
      }
      return f;
    }
    decodeChunks();
    // Looking for a whole frame before testing ended_ delivers events that arrived together with
    // the last chunk.
    if (text_.find("\n\n") != std::string::npos) continue;
    if (ended_ || !fillRaw()) return std::nullopt;
  }
}

// Events decoded while waiting stay in text_, so next can still return them afterwards.
bool SseStream::waitEnded() {
  while (!ended_) {
    decodeChunks();
    if (ended_) break;
    if (!fillRaw()) {
      // A time-out is not an end; a closed or reset connection is.
      ended_ = peerClosed_;
      break;
    }
  }
  return ended_;
}

}  // namespace bridge::server::testing
