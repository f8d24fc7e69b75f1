// The status page: one embedded HTML document (assets/status.html, turned into a
// byte array at build time) served at "/" with a fresh nonce in its policy
// header and on its one style and one script element.
#include "server/status.h"

#include <cstddef>

#include "server/http.h"
#include "server/server.h"
#include "util/bytes.h"

namespace bridge::server {

namespace assets {
// Generated from assets/status.html by cmake/EmbedFile.cmake.
extern const unsigned char kStatusHtml[];
extern const std::size_t kStatusHtmlSize;
}  // namespace assets

// Defined in internal_routes.cpp.
void addInternalRoutes(Server& server);

namespace {

constexpr std::string_view kNoncePlaceholder = "{{nonce}}";

std::string_view embeddedPage() {
  return {reinterpret_cast<const char*>(assets::kStatusHtml), assets::kStatusHtmlSize};
}

}  // namespace

std::string statusPagePolicy(std::string_view nonce) {
  std::string p = "default-src 'none'; script-src 'nonce-";
  p += nonce;
  p += "'; style-src 'nonce-";
  p += nonce;
  p += "'; ";
  p += "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return p;
}

std::string renderStatusPage(std::string_view nonce) {
  const std::string_view page = embeddedPage();
  std::string out;
  out.reserve(page.size() + 4 * nonce.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = page.find(kNoncePlaceholder, from);
    if (at == std::string_view::npos) break;
    out.append(page.substr(from, at - from));
    out.append(nonce);
    from = at + kNoncePlaceholder.size();
  }
  out.append(page.substr(from));
  return out;
}

void addStatusRoutes(Server& server) {
  server.Handle(
      "/", Guard::None,
      [](const Request& r, Response& w, const util::Context&) {
        if (r.path != "/") {
          writeNotFound(w);
          return;
        }
        const std::string nonce = util::randomHex(32);
        w.status = 200;
        w.setHeader("Content-Security-Policy", statusPagePolicy(nonce));
        w.setHeader("X-Content-Type-Options", "nosniff");
        w.setHeader("Referrer-Policy", "no-referrer");
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        w.body = renderStatusPage(nonce);
      },
      Exec::Inline);
  addInternalRoutes(server);
}

}  // namespace bridge::server
