#include "vdj_standin/standin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace bridge::vdjstandin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

const std::string kVersion = "2024.8 (Network Control stand-in)";

std::string num(double v) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : "0";
}

std::string yesNo(bool b) { return b ? "true" : "false"; }

std::optional<double> parseNum(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL query component: "+" is a space, %XX a byte.
std::string decodeComponent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> queryParams(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    out[decodeComponent(part.substr(0, eq))] = eq == std::string_view::npos ? "" : decodeComponent(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Every value given for key in a URL query, in order.
std::vector<std::string> queryValues(std::string_view query, std::string_view key) {
  std::vector<std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (decodeComponent(part.substr(0, eq)) == key) {
      out.push_back(eq == std::string_view::npos ? "" : decodeComponent(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// A script's quoted argument: everything between the first and the last double quote
// (VirtualDJ has no escapes inside one, so the text may itself hold quotes). Nothing
// when s holds fewer than two quotes or anything but white space outside them.
std::optional<std::string> quotedArg(std::string_view s) {
  const auto first = s.find('"');
  const auto last = s.rfind('"');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  if (!trim(s.substr(0, first)).empty() || !trim(s.substr(last + 1)).empty()) return std::nullopt;
  return std::string(s.substr(first + 1, last - first - 1));
}

bool isRemote(std::string_view p) {
  const auto pos = p.find("://");
  return pos != std::string_view::npos && pos > 0;
}

// Title and artist from a file name "Artist - Title.ext".
KnownTrack fromFileName(const std::string& path) {
  std::string name = path;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  KnownTrack t;
  t.lengthSec = 180;
  const auto sep = name.find(" - ");
  if (sep != std::string::npos && sep > 0) {
    t.artist = name.substr(0, sep);
    t.title = name.substr(sep + 3);
  } else {
    t.title = name;
  }
  return t;
}

// A number as the side-list files write it: plain decimal, shortest exact form.
std::string fileNum(double v) {
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf.data(), end) : "0";
}

// Text for a double-quoted XML attribute. Tabs and line breaks are kept as character
// references; other control characters cannot appear in an XML document and are left out.
std::string xmlAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// The list names VirtualDJ saves, in the order the files are written.
enum class SideList { automix, karaoke, sidelist };
constexpr std::array<SideList, 3> kSideLists = {SideList::automix, SideList::karaoke, SideList::sidelist};

const char* fileNameOf(SideList l) {
  switch (l) {
    case SideList::automix: return "automix.vdjfolder";
    case SideList::karaoke: return "karaoke.vdjfolder";
    case SideList::sidelist: return "sidelist.vdjfolder";
  }
  return "";
}

struct Answer {
  enum class Kind { answer, hang, bare401, garbage, hold } kind = Kind::answer;
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::string script;  // for a held answer
  bool isQuery = false;
};

}  // namespace

struct Standin::Impl {
  // ---- Simulation state (any thread, under mu) ----
  mutable util::Mutex mu;
  int deckCount GUARDED_BY(mu) = 4;
  std::string token GUARDED_BY(mu);
  Mode mode GUARDED_BY(mu) = Mode::normal;
  std::vector<Rule> rules GUARDED_BY(mu);
  bool closeAfter GUARDED_BY(mu) = false;
  bool resetAtEnd GUARDED_BY(mu) = false;
  int fetchLooks GUARDED_BY(mu) = 0;
  std::string substitute GUARDED_BY(mu);
  std::map<std::string, Deck> decks GUARDED_BY(mu);
  std::map<std::string, int> pendingFetch GUARDED_BY(mu);
  double crossfader GUARDED_BY(mu) = 0.5;
  std::string activeOverride GUARDED_BY(mu);
  std::string lastActive GUARDED_BY(mu) = "1";
  bool automix GUARDED_BY(mu) = false;
  bool keylock GUARDED_BY(mu) = false;
  std::map<std::string, KnownTrack> library GUARDED_BY(mu);
  Counters counters GUARDED_BY(mu);
  std::vector<std::string> received GUARDED_BY(mu);
  std::string lastAuth GUARDED_BY(mu);
  std::vector<std::string> automixList GUARDED_BY(mu);
  std::vector<std::string> karaokeList GUARDED_BY(mu);
  std::map<std::size_t, std::string> singers GUARDED_BY(mu);
  std::size_t cursor GUARDED_BY(mu) = 0;
  std::vector<std::string> sidelist GUARDED_BY(mu);
  std::string sideviewDir GUARDED_BY(mu);  // empty: the lists are not saved
  bool browserOnKaraoke GUARDED_BY(mu) = true;
  std::size_t misreadRow GUARDED_BY(mu) = SIZE_MAX;
  std::string misreadAs GUARDED_BY(mu);

  // ---- Serving (the acceptors and sockets are touched only on the I/O thread) ----
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::shared_ptr<tcp::acceptor> plugin;
  std::shared_ptr<tcp::acceptor> control;
  std::set<std::shared_ptr<tcp::socket>> pluginSockets;
  std::set<std::shared_ptr<tcp::socket>> controlSockets;
  std::shared_ptr<asio::steady_timer> gate;  // held answers wait on it
  std::atomic<int> port{0};
  std::atomic<int> cport{0};
  std::jthread clock;

  bool existsLocked(const std::string& deck) const EXCLUSIVE_LOCKS_REQUIRED(mu) { return decks.contains(deck); }

  bool audibleLocked(const std::string& id, const Deck& d) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (d.audible) return *d.audible;
    if (!d.loaded || !d.playing || d.volume <= 0) return false;
    const bool left = id == "1" || id == "3";
    return left ? crossfader < 1 : crossfader > 0;
  }

  std::string activeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!activeOverride.empty()) return activeOverride;
    for (const auto& [id, d] : decks) {
      if (audibleLocked(id, d)) {
        lastActive = id;
        break;
      }
    }
    return lastActive;
  }

  void loadLocked(const std::string& id, const std::string& path, std::optional<KnownTrack> info)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Deck& d = decks[id];
    if (!info) {
      auto it = library.find(path);
      info = it != library.end() ? it->second : fromFileName(path);
    }
    d.loaded = true;
    d.path = path;
    d.title = info->title;
    d.artist = info->artist;
    d.lengthSec = info->lengthSec;
    d.elapsedMs = 0;
    d.playing = false;
    pendingFetch.erase(id);
  }

  void unloadLocked(const std::string& id) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Deck& d = decks[id];
    const Deck keep = d;
    d = Deck{};
    d.volume = keep.volume;
    d.pitchRange = keep.pitchRange;
    d.timecode = keep.timecode;
    d.audible = keep.audible;
    pendingFetch.erase(id);
  }

  void advanceLocked(double ms) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [id, d] : decks) {
      if (!d.loaded || !d.playing) continue;
      d.elapsedMs += ms * (1 + d.pitchPercent / 100);
      if (d.lengthSec > 0 && d.elapsedMs >= d.lengthSec * 1000) endLocked(d);
    }
  }

  // The track played out: the deck stops at the end (or back at its start).
  void endLocked(Deck& d) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    d.elapsedMs = resetAtEnd ? 0 : d.lengthSec * 1000;
    d.playing = false;
  }

  const std::vector<std::string>& listLocked(SideList l) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    switch (l) {
      case SideList::automix: return automixList;
      case SideList::karaoke: return karaokeList;
      case SideList::sidelist: return sidelist;
    }
    return sidelist;
  }

  // The list as VirtualDJ saves it: a VirtualFolder of songs in order.
  std::string folderDocumentLocked(SideList l) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder>\n";
    const auto& paths = listLocked(l);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      doc += " <song path=\"" + xmlAttr(paths[i]) + "\"";
      if (auto it = library.find(paths[i]); it != library.end()) {
        const KnownTrack& t = it->second;
        if (t.lengthSec > 0 && std::isfinite(t.lengthSec)) doc += " songlength=\"" + fileNum(t.lengthSec) + "\"";
        if (t.bpm && std::isfinite(*t.bpm)) doc += " bpm=\"" + fileNum(*t.bpm) + "\"";
        if (!t.key.empty()) doc += " key=\"" + xmlAttr(t.key) + "\"";
      }
      doc += " idx=\"" + std::to_string(i) + "\" />\n";
    }
    doc += "</VirtualFolder>\n";
    return doc;
  }

  // Replaces the list's file in the side-list folder, when one is set. Never throws: a
  // failure is reported on standard error and otherwise ignored.
  void saveLocked(SideList l) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (sideviewDir.empty()) return;
    try {
      const std::string file = (std::filesystem::path(sideviewDir) / fileNameOf(l)).string();
      if (auto st = util::writeFileAtomic(file, folderDocumentLocked(l), false); !st) {
        std::fprintf(stderr, "vdj-standin: cannot save %s: %s\n", file.c_str(), st.error().message().c_str());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vdj-standin: cannot save %s: %s\n", fileNameOf(l), e.what());
    }
  }

  std::string browsedTitleLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const std::string& path = karaokeList[cursor];
    auto it = library.find(path);
    return it != library.end() ? it->second.title : fromFileName(path).title;
  }

  // The reply to one script line.
  std::string runLocked(const std::string& script, bool isQuery) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const std::string s = trim(script);
    if (s == "get_version") return kVersion;
    if (s == "get_activedeck") return activeLocked();
    if (s == "automix") return automix ? "on" : "off";
    if (s == "automix on" || s == "automix off") {
      automix = s == "automix on";
      return "true";
    }
    if (s == "playlist_clear") {
      automixList.clear();
      saveLocked(SideList::automix);
      return "true";
    }
    if (s.starts_with("playlist_add ")) {
      const auto p = quotedArg(s.substr(13));
      if (!p) return "error: playlist_add needs one quoted path";
      automixList.push_back(*p);
      saveLocked(SideList::automix);
      return "true";
    }
    if (s == "karaoke_clear") {
      karaokeList.clear();
      singers.clear();
      cursor = 0;
      saveLocked(SideList::karaoke);
      return "true";
    }
    if (s.starts_with("karaoke_add ")) {
      const auto p = quotedArg(s.substr(12));
      if (!p) return "error: karaoke_add needs one quoted path";
      karaokeList.push_back(*p);
      saveLocked(SideList::karaoke);
      return "true";
    }
    if (s.starts_with("browser_scroll ")) {
      const auto n = parseNum(s.substr(15));
      if (!n || !std::isfinite(*n)) return "error: browser_scroll needs a number";
      if (!browserOnKaraoke) return "true";
      const double next = static_cast<double>(cursor) + *n;
      const double last = karaokeList.empty() ? 0 : static_cast<double>(karaokeList.size() - 1);
      cursor = static_cast<std::size_t>(std::clamp(next, 0.0, last));
      return "true";
    }
    if (s == "get_browsed_song 'title'") {
      if (!browserOnKaraoke) return "error: no song browsed";
      if (karaokeList.empty()) return "error: nothing browsed";
      return browsedTitleLocked();
    }
    if (s == "get_browsed_song 'singer'") {
      if (!browserOnKaraoke) return "error: no song browsed";
      if (karaokeList.empty()) return "error: nothing browsed";
      auto it = singers.find(cursor);
      if (it == singers.end()) return "";
      return cursor == misreadRow ? misreadAs : it->second;
    }
    if (s.starts_with("browsed_song 'singer' ")) {
      const auto name = quotedArg(s.substr(22));
      if (!name || karaokeList.empty() || !browserOnKaraoke) return "error: cannot set the singer";
      singers[cursor] = *name;
      return "true";
    }
    if (s.starts_with("deck ")) {
      const std::string rest = s.substr(5);
      const auto sp = rest.find(' ');
      if (sp == std::string::npos) return "error: deck needs a verb";
      return deckLocked(rest.substr(0, sp), rest.substr(sp + 1), isQuery);
    }
    return "error: unknown script " + s;
  }

  std::string deckLocked(const std::string& id, const std::string& verb, bool isQuery) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!existsLocked(id)) return isQuery ? "" : "false";
    Deck& d = decks[id];
    if (verb == "loaded") return yesNo(d.loaded);
    if (verb == "get_filepath") {
      if (!d.loaded) return "";
      if (auto it = pendingFetch.find(id); it != pendingFetch.end()) {
        if (it->second > 0) {
          --it->second;
          return "";
        }
        pendingFetch.erase(it);
      }
      return d.path;
    }
    if (verb == "get_title") return d.loaded ? d.title : "";
    if (verb == "get_artist") return d.loaded ? d.artist : "";
    if (verb == "get_songlength") return num(d.loaded ? d.lengthSec : 0);
    if (verb == "get_volume") return num(d.volume);
    if (verb == "get_time 'elapsed'") return num(std::round(d.elapsedMs));
    if (verb == "is_audible") return yesNo(audibleLocked(id, d));
    if (verb == "timecode_active") return yesNo(d.timecode);
    if (verb == "pitch_range") return num(d.pitchRange);
    if (verb == "get_pitch") return num(d.pitchPercent);
    if (verb == "keylock") return keylock ? "on" : "off";
    if (verb.starts_with("load ")) {
      const auto p = quotedArg(verb.substr(5));
      if (!p || p->empty()) return "error: load needs one quoted path";
      std::string path = *p;
      if (isRemote(path) && !substitute.empty()) path = substitute;
      loadLocked(id, path, std::nullopt);
      if (isRemote(*p) && fetchLooks > 0) pendingFetch[id] = fetchLooks;
      return "true";
    }
    if (verb == "play" && isQuery) return yesNo(d.loaded && d.playing);
    if (verb == "play") {
      if (!d.loaded) return "false";
      d.playing = true;
      return "true";
    }
    if (verb == "pause") {
      d.playing = false;
      return "true";
    }
    if (verb == "unload") {
      unloadLocked(id);
      return "true";
    }
    if (verb == "goto '0%'") {
      d.elapsedMs = 0;
      return "true";
    }
    if (verb.starts_with("pitch_range ")) {
      const auto v = parseNum(verb.substr(12));
      if (!v || *v <= 0) return "error: pitch_range needs a positive number";
      d.pitchRange = *v;
      return "true";
    }
    if (verb.starts_with("pitch ")) {
      const auto v = parseNum(verb.substr(6));
      if (!v) return "error: pitch needs a number";
      d.pitchPercent = (*v - 0.5) * d.pitchRange * 200;
      return "true";
    }
    return "error: unknown deck verb " + verb;
  }

  // The answer to a request on the plugin port.
  Answer pluginAnswer(const std::string& target, const std::string& auth) {
    util::MutexLock lock(mu);
    ++counters.requests;
    lastAuth = auth;
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    std::string script;
    if (q != std::string::npos) {
      const auto params = queryParams(std::string_view(target).substr(q + 1));
      if (auto it = params.find("script"); it != params.end()) script = it->second;
    }
    const bool isQuery = path == "/query";
    if (isQuery || path == "/execute") received.push_back((isQuery ? "query: " : "execute: ") + script);

    if (mode == Mode::hang) return Answer{Answer::Kind::hang};
    if (mode == Mode::bare401) return Answer{Answer::Kind::bare401};
    if (!token.empty() && auth != "Bearer " + token) return Answer{Answer::Kind::answer, 401, "Unauthorized"};
    if (!isQuery && path != "/execute") return Answer{Answer::Kind::answer, 404, "not found"};

    for (auto& r : rules) {
      if (r.times == 0 || !script.starts_with(r.prefix)) continue;
      if (r.times > 0) --r.times;
      switch (r.kind) {
        case Rule::Kind::reply: return Answer{Answer::Kind::answer, 200, r.text};
        case Rule::Kind::hang: return Answer{Answer::Kind::hang};
        case Rule::Kind::garbage: return Answer{Answer::Kind::garbage};
        case Rule::Kind::status: return Answer{Answer::Kind::answer, r.status, r.text};
        case Rule::Kind::hold: {
          Answer a{Answer::Kind::hold};
          a.script = script;
          a.isQuery = isQuery;
          return a;
        }
      }
    }
    return Answer{Answer::Kind::answer, 200, runLocked(script, isQuery)};
  }

  Answer controlAnswer(Standin& self, const std::string& target);

  asio::awaitable<void> session(std::shared_ptr<tcp::socket> sock, bool isControl, Standin* self) {
    beast::flat_buffer buffer;
    static const std::string kBare401 = "HTTP/1.1 401\r\n";
    static const std::string kGarbage = "this is not HTTP\r\n\r\n";
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(*sock, buffer, req, kNoThrow);
      if (ec) break;
      const std::string target(req.target());
      Answer a = isControl ? controlAnswer(*self, target)
                           : pluginAnswer(target, std::string(req[http::field::authorization]));
      if (a.kind == Answer::Kind::hold) {
        if (!gate) gate = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
        auto g = gate;
        co_await g->async_wait(kNoThrow);
        util::MutexLock lock(mu);
        a = Answer{Answer::Kind::answer, 200, runLocked(a.script, a.isQuery)};
      }
      if (a.kind == Answer::Kind::hang) {
        // Never answer: wait until the client gives up and closes.
        std::array<char, 256> sink{};
        for (;;) {
          auto [rec, got] = co_await sock->async_read_some(asio::buffer(sink), kNoThrow);
          if (rec) break;
        }
        break;
      }
      if (a.kind == Answer::Kind::bare401 || a.kind == Answer::Kind::garbage) {
        const std::string& raw = a.kind == Answer::Kind::bare401 ? kBare401 : kGarbage;
        co_await asio::async_write(*sock, asio::buffer(raw), kNoThrow);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.contentType);
      res.body() = a.body;
      bool closeAfterThis = false;
      {
        util::MutexLock lock(mu);
        closeAfterThis = !isControl && closeAfter;
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*sock, res, kNoThrow);
      if (wec || !req.keep_alive() || closeAfterThis) break;
    }
    error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    pluginSockets.erase(sock);
    controlSockets.erase(sock);
  }

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, bool isControl, Standin* self) {
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(kNoThrow);
      if (ec) {
        if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      if (isControl) {
        controlSockets.insert(sock);
      } else {
        pluginSockets.insert(sock);
        util::MutexLock lock(mu);
        ++counters.connections;
      }
      asio::co_spawn(ioc, session(sock, isControl, self), asio::detached);
    }
  }

  // Runs fn on the I/O thread and waits for it.
  template <class F>
  auto onIO(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }

  void ensureThread() {
    if (ioThread.joinable()) return;
    work.emplace(ioc.get_executor());
    ioThread = std::thread([this] { ioc.run(); });
  }

  util::Status listen(std::shared_ptr<tcp::acceptor>& slot, int wanted, bool isControl, Standin* self,
                      std::atomic<int>& bound) {
    return onIO([&]() -> util::Status {
      auto acc = std::make_shared<tcp::acceptor>(ioc);
      error_code ec;
      const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(wanted));
      acc->open(ep.protocol(), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return util::fail("vdj-standin: cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " + ec.message());
      bound = acc->local_endpoint().port();
      slot = acc;
      asio::co_spawn(ioc, acceptLoop(acc, isControl, self), asio::detached);
      return util::ok();
    });
  }

  void closePlugin() {
    error_code ignored;
    if (plugin) plugin->close(ignored);
    plugin.reset();
    const auto open = pluginSockets;
    for (const auto& s : open) s->close(ignored);
  }
};

// The control listener's actions, /standin/<action>?params (deck defaults to "1"):
//   state, received                      the state as JSON; every script received
//   load?deck&path&title&artist&length   a track put on a deck by hand
//   track?path&title&artist&length&bpm&key   a known track
//   play, pause, unload, end?deck        the deck's transport (end: played out)
//   seek?deck&sec, volume?deck&value, crossfader?value, timecode?deck&on,
//   audible?deck&value=true|false|auto, active?deck, automix?on, advance?ms,
//   resetatend?on, token?value, mode?value=normal|hang|bare401, listen?on
//   browser?on=karaoke|elsewhere         what VirtualDJ's browser shows
//   sidelist?path=..&path=..             the DJ's free side list (repeat path)
//   misread?row=N&as=TEXT                row N's singer reads back as TEXT; no row: cleared
Answer Standin::Impl::controlAnswer(Standin& self, const std::string& target) {
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const auto p = q == std::string::npos ? std::map<std::string, std::string>{}
                                        : queryParams(std::string_view(target).substr(q + 1));
  const std::string_view rawQuery =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  auto get = [&](const std::string& k) {
    auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  auto number = [&](const std::string& k, double fallback) { return parseNum(get(k)).value_or(fallback); };
  auto on = [&](const std::string& k) { const auto v = get(k); return v == "1" || v == "true" || v == "on" || v == "yes"; };
  const std::string deck = get("deck").empty() ? "1" : get("deck");
  Answer ok{Answer::Kind::answer, 200, "ok"};

  if (!path.starts_with("/standin/")) return Answer{Answer::Kind::answer, 404, "not found"};
  const std::string action = path.substr(9);
  // Actions on the plugin listener itself run on this (the I/O) thread directly.
  if (action == "state") return Answer{Answer::Kind::answer, 200, self.StateJson(), "application/json"};
  if (action == "received") {
    util::Json j = util::Json::array();
    for (const auto& r : self.Received()) j.push_back(r);
    return Answer{Answer::Kind::answer, 200, util::encodeJson(j), "application/json"};
  }
  if (action == "load") {
    self.LoadByHand(deck, get("path"), get("title"), get("artist"), number("length", 180));
  } else if (action == "track") {
    KnownTrack t;
    t.title = get("title");
    t.artist = get("artist");
    t.lengthSec = number("length", 180);
    if (const auto bpm = parseNum(get("bpm")); bpm && std::isfinite(*bpm)) t.bpm = *bpm;
    t.key = get("key");
    self.AddTrackInfo(get("path"), std::move(t));
  } else if (action == "browser") {
    const auto v = get("on");
    if (v != "karaoke" && v != "elsewhere") {
      return Answer{Answer::Kind::answer, 400, "browser needs on=karaoke or on=elsewhere"};
    }
    self.SetBrowserOn(v == "karaoke");
  } else if (action == "sidelist") {
    self.SetSidelist(queryValues(rawQuery, "path"));
  } else if (action == "misread") {
    if (get("row").empty()) {
      self.MisreadSingerAt(SIZE_MAX, "");
    } else {
      std::size_t row = 0;
      const std::string r = get("row");
      const auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), row);
      if (ec != std::errc() || end != r.data() + r.size()) {
        return Answer{Answer::Kind::answer, 400, "misread needs row as a whole number (or no row to clear)"};
      }
      self.MisreadSingerAt(row, get("as"));
    }
  } else if (action == "play") {
    self.Play(deck);
  } else if (action == "pause") {
    self.Pause(deck);
  } else if (action == "unload") {
    self.Unload(deck);
  } else if (action == "seek") {
    self.Seek(deck, number("sec", 0));
  } else if (action == "end") {
    util::MutexLock lock(mu);
    if (decks.contains(deck) && decks[deck].loaded) endLocked(decks[deck]);
  } else if (action == "volume") {
    self.SetVolume(deck, number("value", 1));
  } else if (action == "crossfader") {
    self.SetCrossfader(number("value", 0.5));
  } else if (action == "timecode") {
    self.SetTimecode(deck, on("on"));
  } else if (action == "audible") {
    const auto v = get("value");
    self.SetAudible(deck, v == "auto" || v.empty() ? std::nullopt : std::optional<bool>(on("value")));
  } else if (action == "active") {
    self.SetActiveDeck(get("deck"));
  } else if (action == "automix") {
    self.SetAutomix(on("on"));
  } else if (action == "advance") {
    self.Advance(std::chrono::milliseconds(static_cast<long long>(number("ms", 0))));
  } else if (action == "resetatend") {
    self.SetResetAtEnd(on("on"));
  } else if (action == "token") {
    self.SetToken(get("value"));
  } else if (action == "mode") {
    const auto v = get("value");
    self.SetMode(v == "hang" ? Mode::hang : v == "bare401" ? Mode::bare401 : Mode::normal);
  } else if (action == "listen") {
    if (on("on")) {
      if (!plugin) {
        auto st = [&]() -> util::Status {
          auto acc = std::make_shared<tcp::acceptor>(ioc);
          const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port.load()));
          error_code ec;
          acc->open(ep.protocol(), ec);
          if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
          if (!ec) acc->bind(ep, ec);
          if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
          if (ec) return util::fail(ec.message());
          plugin = acc;
          asio::co_spawn(ioc, acceptLoop(acc, false, &self), asio::detached);
          return util::ok();
        }();
        if (!st) return Answer{Answer::Kind::answer, 500, st.error().message()};
      }
    } else {
      closePlugin();
    }
  } else {
    return Answer{Answer::Kind::answer, 404, "unknown action " + action};
  }
  return ok;
}

// ---- Standin -------------------------------------------------------------------------------

Standin::Standin(int decks, std::string token) : impl_(std::make_unique<Impl>()) {
  util::MutexLock lock(impl_->mu);
  impl_->deckCount = decks;
  impl_->token = std::move(token);
  for (int i = 1; i <= decks; ++i) impl_->decks[std::to_string(i)] = Deck{};
}

Standin::~Standin() { Stop(); }

util::Status Standin::Start(int port) {
  impl_->ensureThread();
  return impl_->listen(impl_->plugin, port, false, this, impl_->port);
}

util::Status Standin::StartControl(int port) {
  impl_->ensureThread();
  return impl_->listen(impl_->control, port, true, this, impl_->cport);
}

int Standin::port() const { return impl_->port.load(); }
int Standin::controlPort() const { return impl_->cport.load(); }

util::Status Standin::SetListening(bool on) {
  if (!impl_->ioThread.joinable()) return util::fail("vdj-standin: not started");
  if (!on) {
    impl_->onIO([this] { impl_->closePlugin(); });
    return util::ok();
  }
  return impl_->listen(impl_->plugin, impl_->port.load(), false, this, impl_->port);
}

void Standin::Stop() {
  if (impl_->clock.joinable()) {
    impl_->clock.request_stop();
    impl_->clock.join();
  }
  if (!impl_->ioThread.joinable()) return;
  impl_->onIO([this] {
    error_code ignored;
    impl_->closePlugin();
    if (impl_->control) impl_->control->close(ignored);
    const auto open = impl_->controlSockets;
    for (const auto& s : open) s->close(ignored);
  });
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->ioThread.join();
}

void Standin::SetMode(Mode mode) {
  util::MutexLock lock(impl_->mu);
  impl_->mode = mode;
}

void Standin::SetToken(std::string token) {
  util::MutexLock lock(impl_->mu);
  impl_->token = std::move(token);
}

void Standin::AddRule(Rule rule) {
  util::MutexLock lock(impl_->mu);
  impl_->rules.push_back(std::move(rule));
}

void Standin::ClearRules() {
  util::MutexLock lock(impl_->mu);
  impl_->rules.clear();
}

void Standin::ReleaseHeld() {
  impl_->onIO([this] {
    if (impl_->gate) impl_->gate->cancel();
    impl_->gate.reset();
  });
}

void Standin::SetPath(const std::string& deck, const std::string& path) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].path = path;
}

void Standin::SetCloseAfterAnswer(bool on) {
  util::MutexLock lock(impl_->mu);
  impl_->closeAfter = on;
}

void Standin::SetResetAtEnd(bool on) {
  util::MutexLock lock(impl_->mu);
  impl_->resetAtEnd = on;
}

void Standin::SetStreamFetch(int looks, std::string substitute) {
  util::MutexLock lock(impl_->mu);
  impl_->fetchLooks = looks;
  impl_->substitute = std::move(substitute);
}

void Standin::LoadByHand(const std::string& deck, const std::string& path, const std::string& title,
                         const std::string& artist, double lengthSec) {
  util::MutexLock lock(impl_->mu);
  if (!impl_->existsLocked(deck)) return;
  KnownTrack t;
  t.title = title;
  t.artist = artist;
  t.lengthSec = lengthSec;
  impl_->loadLocked(deck, path, std::move(t));
}

void Standin::Play(const std::string& deck) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck) && impl_->decks[deck].loaded) impl_->decks[deck].playing = true;
}

void Standin::Pause(const std::string& deck) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].playing = false;
}

void Standin::Unload(const std::string& deck) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->unloadLocked(deck);
}

void Standin::Seek(const std::string& deck, double sec) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].elapsedMs = sec * 1000;
}

void Standin::SetVolume(const std::string& deck, double volume) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].volume = volume;
}

void Standin::SetCrossfader(double position) {
  util::MutexLock lock(impl_->mu);
  impl_->crossfader = position;
}

void Standin::SetTimecode(const std::string& deck, bool on) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].timecode = on;
}

void Standin::SetAudible(const std::string& deck, std::optional<bool> audible) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].audible = audible;
}

void Standin::SetActiveDeck(std::string deck) {
  util::MutexLock lock(impl_->mu);
  impl_->activeOverride = std::move(deck);
}

void Standin::SetAutomix(bool on) {
  util::MutexLock lock(impl_->mu);
  impl_->automix = on;
}

void Standin::SetPitchRange(const std::string& deck, double range) {
  util::MutexLock lock(impl_->mu);
  if (impl_->existsLocked(deck)) impl_->decks[deck].pitchRange = range;
}

void Standin::AddTrack(const std::string& path, const std::string& title, const std::string& artist,
                       double lengthSec) {
  KnownTrack t;
  t.title = title;
  t.artist = artist;
  t.lengthSec = lengthSec;
  AddTrackInfo(path, std::move(t));
}

void Standin::AddTrackInfo(const std::string& path, KnownTrack track) {
  util::MutexLock lock(impl_->mu);
  impl_->library[path] = std::move(track);
}

void Standin::SetSideviewDir(std::string dir) {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) std::fprintf(stderr, "vdj-standin: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
  }
  util::MutexLock lock(impl_->mu);
  impl_->sideviewDir = std::move(dir);
  for (const SideList l : kSideLists) impl_->saveLocked(l);
}

void Standin::SetSidelist(std::vector<std::string> paths) {
  util::MutexLock lock(impl_->mu);
  impl_->sidelist = std::move(paths);
  impl_->saveLocked(SideList::sidelist);
}

void Standin::SetBrowserOn(bool onKaraokeList) {
  util::MutexLock lock(impl_->mu);
  impl_->browserOnKaraoke = onKaraokeList;
}

void Standin::MisreadSingerAt(std::size_t row, std::string readBack) {
  util::MutexLock lock(impl_->mu);
  impl_->misreadRow = row;
  impl_->misreadAs = std::move(readBack);
}

void Standin::Advance(std::chrono::milliseconds d) {
  util::MutexLock lock(impl_->mu);
  impl_->advanceLocked(static_cast<double>(d.count()));
}

void Standin::RunClock(double speed) {
  if (impl_->clock.joinable()) {
    impl_->clock.request_stop();
    impl_->clock.join();
  }
  impl_->clock = std::jthread([this, speed](std::stop_token st) {
    using Steady = std::chrono::steady_clock;
    util::Mutex m;
    util::CondVar cv;
    auto last = Steady::now();
    while (!st.stop_requested()) {
      {
        util::MutexLock lk(m);
        cv.waitFor(lk, st, std::chrono::milliseconds(20), [] { return false; });
      }
      const auto now = Steady::now();
      const double ms = std::chrono::duration<double, std::milli>(now - last).count() * speed;
      last = now;
      util::MutexLock lock(impl_->mu);
      impl_->advanceLocked(ms);
    }
  });
}

Deck Standin::DeckOf(const std::string& deck) const {
  util::MutexLock lock(impl_->mu);
  auto it = impl_->decks.find(deck);
  return it == impl_->decks.end() ? Deck{} : it->second;
}

Counters Standin::Count() const {
  util::MutexLock lock(impl_->mu);
  return impl_->counters;
}

std::vector<std::string> Standin::Received() const {
  util::MutexLock lock(impl_->mu);
  return impl_->received;
}

int Standin::ReceivedCount(const std::string& prefix) const {
  util::MutexLock lock(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->received) n += r.starts_with(prefix) ? 1 : 0;
  return n;
}

std::string Standin::LastAuthorization() const {
  util::MutexLock lock(impl_->mu);
  return impl_->lastAuth;
}

std::vector<std::string> Standin::AutomixList() const {
  util::MutexLock lock(impl_->mu);
  return impl_->automixList;
}

std::vector<std::string> Standin::KaraokeList() const {
  util::MutexLock lock(impl_->mu);
  return impl_->karaokeList;
}

std::vector<std::pair<std::string, std::string>> Standin::KaraokeRows() const {
  util::MutexLock lock(impl_->mu);
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(impl_->karaokeList.size());
  for (std::size_t i = 0; i < impl_->karaokeList.size(); ++i) {
    auto it = impl_->singers.find(i);
    rows.emplace_back(impl_->karaokeList[i], it == impl_->singers.end() ? std::string() : it->second);
  }
  return rows;
}

std::vector<std::string> Standin::Sidelist() const {
  util::MutexLock lock(impl_->mu);
  return impl_->sidelist;
}

std::size_t Standin::BrowserCursor() const {
  util::MutexLock lock(impl_->mu);
  return impl_->cursor;
}

std::string Standin::StateJson() const {
  util::MutexLock lock(impl_->mu);
  util::Json j = util::Json::object();
  j["requests"] = impl_->counters.requests;
  j["connections"] = impl_->counters.connections;
  j["crossfader"] = impl_->crossfader;
  j["automix"] = impl_->automix;
  util::Json decks = util::Json::object();
  for (const auto& [id, d] : impl_->decks) {
    util::Json dj = util::Json::object();
    dj["loaded"] = d.loaded;
    dj["path"] = d.path;
    dj["title"] = d.title;
    dj["artist"] = d.artist;
    dj["lengthSec"] = d.lengthSec;
    dj["elapsedMs"] = d.elapsedMs;
    dj["volume"] = d.volume;
    dj["playing"] = d.playing;
    dj["audible"] = impl_->audibleLocked(id, d);
    dj["timecode"] = d.timecode;
    dj["pitchPercent"] = d.pitchPercent;
    decks[id] = dj;
  }
  j["decks"] = decks;
  j["automixList"] = impl_->automixList;
  util::Json karaoke = util::Json::array();
  for (std::size_t i = 0; i < impl_->karaokeList.size(); ++i) {
    auto it = impl_->singers.find(i);
    karaoke.push_back({{"path", impl_->karaokeList[i]}, {"singer", it == impl_->singers.end() ? "" : it->second}});
  }
  j["karaokeList"] = karaoke;
  j["sidelist"] = impl_->sidelist;
  j["browserOnKaraoke"] = impl_->browserOnKaraoke;
  j["browserCursor"] = impl_->cursor;
  return util::encodeJson(j);
}

}  // namespace bridge::vdjstandin
