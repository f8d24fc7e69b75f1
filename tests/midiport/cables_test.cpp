// Socket cables end to end: real cable servers on Unix sockets in temporary
// folders, the module's own output and input ends, and raw ends that speak the
// framing byte by byte (as outside test peers do).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "midiport/backend.h"
#include "midiport/cable_frame.h"
#include "midiport/cable_server.h"
#include "midiport/inbox.h"

namespace bridge::midiport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A SysEx message of n bytes carrying a number in its first two data bytes.
Bytes numberedSysEx(int i, std::size_t n = 5) {
  Bytes m(n, 0x00);
  m.front() = 0xF0;
  m[1] = static_cast<std::uint8_t>((i >> 7) & 0x7F);
  m[2] = static_cast<std::uint8_t>(i & 0x7F);
  for (std::size_t k = 3; k + 1 < n; ++k) m[k] = static_cast<std::uint8_t>(k % 128);
  m.back() = 0xF7;
  return m;
}

int numberOf(const Bytes& m) { return (m[1] << 7) | m[2]; }

// The end of a cable as an outside program sees it: a socket and the framing.
class RawEnd {
 public:
  explicit RawEnd(const std::string& path, int rcvbuf = 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawEnd() { closeNow(); }

  bool connected() const { return connected_; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool sendBytes(const Bytes& b) {
    std::size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sendMsg(const Bytes& m) {
    Bytes frame;
    cable::appendFrame(frame, m);
    return sendBytes(frame);
  }

  // The next message, or nothing once the cable closed this end (or after a
  // generous limit, so that a fault fails the test instead of hanging it).
  std::optional<Bytes> readMsg(std::chrono::milliseconds limit = 20s) {
    Bytes msg;
    std::string why;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto st = reader_.next(msg, why);
      if (st == cable::FrameReader::State::Frame) return msg;
      if (st == cable::FrameReader::State::Bad) {
        ADD_FAILURE() << "the cable sent a bad frame: " << why;
        return std::nullopt;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      reader_.feed({buf, static_cast<std::size_t>(n)});
    }
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  cable::FrameReader reader_;
};

// What a server reports about its ends, to wait for.
class EventLog {
 public:
  CableServer::Hooks hooks() {
    CableServer::Hooks h;
    h.onEvent = [this](std::string_view cable, int end, std::string_view what) {
      util::MutexLock lock(mu_);
      events_.push_back(std::string(cable) + " #" + std::to_string(end) + " " + std::string(what));
      cv_.notifyAll();
    };
    return h;
  }
  // Waits for an event that begins with prefix; returns it (empty after the limit).
  std::string waitFor(const std::string& prefix) {
    util::MutexLock lock(mu_);
    std::string found;
    cv_.waitFor(lock, 20s, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      for (const auto& e : events_) {
        if (e.starts_with(prefix)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> all() {
    util::MutexLock lock(mu_);
    return events_;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

class Cables : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // Short: a socket path has room for about 100 bytes.
    dir_ = "/tmp/mpc-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    backend_ = cableBackend(dir_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  CableServer& serve(std::vector<std::string> names, CableServer::Hooks hooks = {}) {
    auto s = CableServer::Start(dir_, std::move(names), std::move(hooks));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    server_ = std::move(*s);
    return *server_;
  }
  std::unique_ptr<Out> out(std::string_view name = "loop") {
    auto o = openOutOn(*backend_, name);
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message());
    return o ? std::move(*o) : nullptr;
  }
  std::unique_ptr<In> in(Inbox& box, std::string_view name = "loop") {
    auto i = openInOn(*backend_, name, box.func());
    EXPECT_TRUE(i.has_value()) << (i ? "" : i.error().message());
    return i ? std::move(*i) : nullptr;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name + ".sock"; }

  std::string dir_;
  std::unique_ptr<Backend> backend_;
  EventLog log_;  // outlives the server, whose thread reports to it
  std::unique_ptr<CableServer> server_;
};

TEST_F(Cables, EverySocketIsAPortInByteOrderOfTheNames) {
  serve({"b", "B", "a-2", "a", "loop"});
  std::ofstream(path("file")) << "not a socket";
  std::ofstream(dir_ + "/notes.txt") << "x";
  fs::create_directory(path("folder"));

  ::setenv(std::string(kCablesEnv).c_str(), dir_.c_str(), 1);
  const std::vector<std::string> want = {"B", "a", "a-2", "b", "loop"};
  EXPECT_EQ(Outputs().value(), want);
  EXPECT_EQ(Inputs().value(), want);
  const auto ports = OutPorts().value();
  ASSERT_EQ(ports.size(), want.size());
  for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(ports[i], (PortInfo{static_cast<int>(i), want[i]}));
  auto o = OpenOut("LOOP");
  auto missing = OpenIn("nowhere", {});
  ::unsetenv(std::string(kCablesEnv).c_str());

  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_TRUE((*o)->Send(Bytes{0x90, 0x3C, 0x7F}).has_value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "midi: no MIDI input port matching \"nowhere\" \u2014 ports found: B, a, a-2, b, loop. Create one in "
            "loopMIDI, then restart your DJ software.");
}

TEST_F(Cables, NoFolderOrAnEmptyFolderMeansNoPorts) {
  for (const std::string& dir : {dir_ + "/missing", dir_}) {
    SCOPED_TRACE(dir);
    auto b = cableBackend(dir);
    EXPECT_TRUE(b->List(Direction::Output).empty());
    auto o = openOutOn(*b, "loop");
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(),
              "midi: no MIDI output port matching \"loop\" \u2014 ports found: none. Create one in loopMIDI, then "
              "restart your DJ software.");
    auto i = openInOn(*b, "loop", {});
    ASSERT_FALSE(i.has_value());
    EXPECT_TRUE(i.error().is(kErrPortNotFound));
    EXPECT_NE(i.error().message().find("no MIDI input port"), std::string::npos);
  }
}

TEST_F(Cables, OrderIsKeptAndTheSenderHearsItsOwnEcho) {
  serve({"loop"});
  Inbox box;
  auto input = in(box);
  auto output = out();
  RawEnd peer(path("loop"));
  ASSERT_TRUE(peer.connected());

  // The raw end reads along (an end that stops reading loses messages).
  std::vector<Bytes> sent;
  std::vector<Bytes> peerHeard;
  for (int i = 0; i < 300; ++i) {
    const std::uint8_t v = static_cast<std::uint8_t>(i & 0x7F);
    switch (i % 3) {
      case 0:
        sent.push_back({0x90, v, 0x7F});
        ASSERT_TRUE(output->Send(sent.back()).has_value());
        break;
      case 1:
        sent.push_back(numberedSysEx(i, 5 + static_cast<std::size_t>(i % 40)));
        ASSERT_TRUE(output->SendSysEx(sent.back()).has_value());
        break;
      default:
        sent.push_back({0xB0, 0x07, v});
        ASSERT_TRUE(output->Send(sent.back()).has_value());
    }
    if (i % 10 == 9) {
      while (peerHeard.size() < sent.size()) {
        auto m = peer.readMsg();
        ASSERT_TRUE(m.has_value());
        peerHeard.push_back(*m);
      }
    }
  }
  ASSERT_TRUE(box.waitFor(sent.size()));
  EXPECT_EQ(box.all(), sent);  // short and SysEx messages in the order sent
  EXPECT_EQ(peerHeard, sent);

  // An end hears what it sent itself, as on a loopback cable.
  const Bytes hello = {0xF0, 0x7D, 0x42, 0x57, 0x01, 0x40, 0x01, 0x00, 0x02, 0xF7};
  ASSERT_TRUE(peer.sendMsg(hello));
  EXPECT_EQ(peer.readMsg(), hello);
  ASSERT_TRUE(box.waitFor(sent.size() + 1));
  EXPECT_EQ(box.all().back(), hello);
}

TEST_F(Cables, ShortMessagesArriveAsThePackingTableReadsThem) {
  serve({"loop"});
  Inbox box;
  auto input = in(box);
  RawEnd peer(path("loop"));
  for (const Bytes& m : std::vector<Bytes>{{0x90, 0x3C}, {0x3C, 0x7F}, {0xC0, 0x05, 0x7F}, {0xF7}, {0xF8}}) {
    ASSERT_TRUE(peer.sendMsg(m));
  }
  ASSERT_TRUE(box.waitFor(3));
  EXPECT_EQ(box.all(), (std::vector<Bytes>{{0x90, 0x3C, 0x00}, {0xC0, 0x05}, {0xF8}}));
}

TEST_F(Cables, SysExArrivesWholeUpToTheLongestFrame) {
  serve({"loop"});
  Inbox box;
  auto input = in(box);
  auto output = out();
  std::vector<Bytes> sent;
  for (std::size_t n : {std::size_t{2}, std::size_t{257}, std::size_t{1000}, cable::kMaxMessage}) {
    sent.push_back(numberedSysEx(static_cast<int>(n % 1000), std::max<std::size_t>(n, 3)));
    if (n == 2) sent.back() = {0xF0, 0xF7};
    ASSERT_TRUE(output->SendSysEx(sent.back()).has_value()) << n;
  }
  ASSERT_TRUE(box.waitFor(sent.size()));
  EXPECT_EQ(box.all(), sent);

  struct Refusal {
    Bytes msg;
    bool sysex;
    std::string want;
  };
  Bytes tooLong = numberedSysEx(1, cable::kMaxMessage + 1);
  const std::vector<Refusal> refusals = {
      {tooLong, true, "midi: a SysEx message of 65536 bytes is too long for a socket cable (65535 at most)"},
      {{0xF0, 0x01}, true, "midi: not a whole SysEx message (F0 \u2026 F7)"},
      {{0x90, 0x01, 0xF7}, true, "midi: not a whole SysEx message (F0 \u2026 F7)"},
      {{0xF0, 0x01, 0x90, 0xF7}, true, "midi: not a whole SysEx message (F0 \u2026 F7)"},
      {{0xF0, 0xF7}, false, "midi: a SysEx message is sent whole with SendSysEx"},
  };
  for (const auto& r : refusals) {
    auto st = r.sysex ? output->SendSysEx(r.msg) : output->Send(r.msg);
    ASSERT_FALSE(st.has_value()) << cable::hexBytes(r.msg).substr(0, 20);
    EXPECT_EQ(st.error().message(), r.want);
    EXPECT_TRUE(st.error().is(kErrNotAMessage));
  }
  // Nothing refused reached the cable, and the port still works.
  ASSERT_TRUE(output->Send(Bytes{0xF8}).has_value());
  ASSERT_TRUE(box.waitFor(sent.size() + 1));
  EXPECT_EQ(box.all().back(), (Bytes{0xF8}));
  EXPECT_EQ(box.size(), sent.size() + 1);
}

TEST_F(Cables, SendRulesAndClosing) {
  serve({"loop"});
  auto output = out();
  EXPECT_TRUE(output->Send(Bytes{}).has_value());
  EXPECT_TRUE(output->SendSysEx(Bytes{}).has_value());
  auto four = output->Send(Bytes{0x90, 0x3C, 0x7F, 0x00});
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message(), "midiOutShortMsg: 4 bytes is not a short message");

  EXPECT_TRUE(output->Close().has_value());
  auto s = output->Send(Bytes{0x90, 0x3C, 0x7F});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "midiOut: port closed");
  auto x = output->SendSysEx(Bytes{0xF0, 0xF7});
  ASSERT_FALSE(x.has_value());
  EXPECT_EQ(x.error().message(), "Out: port closed");
  EXPECT_TRUE(output->Close().has_value());

  Inbox box;
  auto input = in(box);
  EXPECT_TRUE(input->Close().has_value());
  EXPECT_TRUE(input->Close().has_value());
}

// Sends n numbered SysEx messages of size bytes from output, waiting for the
// input to hear each batch, so the input itself is never the slow end.
void sendPaced(Out& output, Inbox& box, int n, std::size_t size) {
  const std::size_t base = box.size();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(output.SendSysEx(numberedSysEx(i, size)).has_value()) << i;
    if (i % 16 == 15) {
      ASSERT_TRUE(box.waitFor(base + static_cast<std::size_t>(i) + 1)) << i;
    }
  }
  ASSERT_TRUE(box.waitFor(base + static_cast<std::size_t>(n)));
}

TEST_F(Cables, AnOutputTakesEverythingTheCableDeliversToIt) {
  auto& server = serve({"loop"});
  Inbox box;
  auto input = in(box);
  auto idle = out();  // sends nothing, hears 1.6 MB
  auto output = out();
  ASSERT_NO_FATAL_FAILURE(sendPaced(*output, box, 400, 4000));
  // The outputs read along: an output that did not would lose some 350 of the 400
  // messages once its socket filled (and the sender as many of its echoes, some 700
  // in all). A machine busy with other work may hold a reading thread back long
  // enough to lose a good part of one output's share, never both outputs' all.
  EXPECT_LT(server.Dropped(), 250u);
  EXPECT_TRUE(idle->Send(Bytes{0xF8}).has_value());
}

TEST_F(Cables, ASlowEndLosesMessagesWithoutHoldingUpTheOthers) {
  auto& server = serve({"loop"});
  Inbox box;
  auto input = in(box);
  auto output = out();
  RawEnd slow(path("loop"), 4096);  // never reads until the end
  ASSERT_TRUE(slow.connected());

  constexpr int kCount = 400;
  ASSERT_NO_FATAL_FAILURE(sendPaced(*output, box, kCount, 4000));
  const auto got = box.all();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(numberOf(got[static_cast<std::size_t>(i)]), i);
  EXPECT_GT(server.Dropped(), 0u);

  // The slow end now reads: whole frames, in order, some missing; and once it
  // keeps up, new messages reach it again.
  std::atomic<bool> sawMarker{false};
  std::vector<int> heard;
  std::jthread reader([&] {
    while (auto m = slow.readMsg()) {
      if (m->size() == 1) {
        sawMarker.store(true);
        return;
      }
      heard.push_back(numberOf(*m));
    }
  });
  for (int k = 0; k < 2000 && !sawMarker.load(); ++k) {
    ASSERT_TRUE(output->Send(Bytes{0xF8}).has_value());
    ASSERT_TRUE(box.waitFor(static_cast<std::size_t>(kCount + k + 1)));
  }
  reader.join();
  EXPECT_TRUE(sawMarker.load());
  EXPECT_LT(heard.size(), static_cast<std::size_t>(kCount));
  EXPECT_FALSE(heard.empty());
  for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_LT(heard[i - 1], heard[i]);
}

TEST_F(Cables, APeerThatDisappearsLeavesTheOthersWorking) {
  serve({"loop"}, log_.hooks());
  Inbox box;
  auto input = in(box);
  auto output = out();
  {
    RawEnd gone(path("loop"));
    ASSERT_TRUE(gone.sendBytes({0x00, 0x10, 0xF0, 0x01}));  // half a frame, then away
  }
  EXPECT_EQ(log_.waitFor("loop #3 left"), "loop #3 left");
  ASSERT_TRUE(output->Send(Bytes{0x90, 0x3C, 0x7F}).has_value());
  ASSERT_TRUE(box.waitFor(1));
  EXPECT_EQ(box.all(), (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));
  EXPECT_EQ(server_->Ends("loop"), 2);
}

TEST_F(Cables, TheCableItselfDisappearing) {
  serve({"loop"});
  Inbox box;
  auto input = in(box);
  auto output = out();
  server_->Stop();
  // The output reports it; the input's thread ends on its own and closes at once.
  auto st = output->Send(Bytes{0x90, 0x3C, 0x7F});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("midi: cable \"loop\" is closed", 0), 0u) << st.error().message();
  EXPECT_FALSE(output->SendSysEx(Bytes{0xF0, 0xF7}).has_value());
  EXPECT_TRUE(input->Close().has_value());
  EXPECT_TRUE(output->Close().has_value());
  EXPECT_EQ(box.size(), 0u);

  // A socket file nobody serves is listed but cannot be opened.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string stale = path("stale");
  std::memcpy(addr.sun_path, stale.data(), stale.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(backend_->List(Direction::Output), (std::vector<PortInfo>{{0, "stale"}}));
  auto o = openOutOn(*backend_, "stale");
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "midi: cannot open cable \"stale\": Connection refused");
}

TEST_F(Cables, MalformedFramesCostTheSenderItsConnection) {
  serve({"loop"}, log_.hooks());
  Inbox box;
  auto input = in(box);
  auto output = out();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"length 0", {0x00, 0x00}, "frame of length 0"},
      {"four short bytes", {0x00, 0x04, 0x90, 0x3C, 0x7F, 0x00},
       "4 bytes is neither a short message nor a SysEx message"},
      {"SysEx without end", {0x00, 0x02, 0xF0, 0x01}, "SysEx message does not end with F7"},
      {"status inside SysEx", {0x00, 0x04, 0xF0, 0x01, 0x90, 0xF7}, "SysEx message holds the byte 90 inside"},
  };
  int end = 3;  // the input and the output are ends 1 and 2
  std::size_t heard = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawEnd bad(path("loop"));
    // A good message first, in the same write: it is delivered; the bad one is not.
    Bytes bytes;
    cable::appendFrame(bytes, Bytes{0xF0, 0x7D, static_cast<std::uint8_t>(end), 0xF7});
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    ASSERT_TRUE(bad.sendBytes(bytes));
    const std::string refused = "loop #" + std::to_string(end) + " refused: ";
    EXPECT_EQ(log_.waitFor(refused), refused + c.why);
    EXPECT_EQ(bad.readMsg(), (Bytes{0xF0, 0x7D, static_cast<std::uint8_t>(end), 0xF7}));
    EXPECT_EQ(bad.readMsg(), std::nullopt);
    EXPECT_TRUE(bad.eof());
    // The others carry on.
    ASSERT_TRUE(output->Send(Bytes{0xF8}).has_value());
    heard += 2;
    ASSERT_TRUE(box.waitFor(heard));
    const auto all = box.all();
    EXPECT_EQ(all[heard - 2], (Bytes{0xF0, 0x7D, static_cast<std::uint8_t>(end), 0xF7}));
    EXPECT_EQ(all[heard - 1], (Bytes{0xF8}));
    ++end;
  }
}

// A test peer may serve a cable itself and send anything: the input drops the
// frames no cable carries and goes on with the next.
TEST_F(Cables, AnInputSurvivesMalformedFramesFromItsCable) {
  const std::string p = path("peer");
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  Inbox box;
  auto input = in(box, "peer");
  const int cfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  Bytes stream;
  cable::appendFrame(stream, Bytes{0x90, 0x3C, 0x7F});
  stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x04, 0x90, 0x3C, 0x7F, 0x00, 0x00, 0x02, 0xF0, 0x01});
  cable::appendFrame(stream, Bytes{0xF0, 0x01, 0xF7});
  ASSERT_EQ(::send(cfd, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
  ASSERT_TRUE(box.waitFor(2));
  EXPECT_EQ(box.all(), (std::vector<Bytes>{{0x90, 0x3C, 0x7F}, {0xF0, 0x01, 0xF7}}));
  ::close(cfd);
  ::close(lfd);
  EXPECT_TRUE(input->Close().has_value());
}

TEST_F(Cables, NoMessageIsDeliveredAfterCloseReturns) {
  serve({"loop"});
  RawEnd peer(path("loop"));
  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    while (!stop.load() && peer.sendMsg(Bytes{0x90, 0x3C, 0x7F})) {
    }
  });
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto count = std::make_shared<std::atomic<int>>(0);
    auto i = openInOn(*backend_, "loop", [closed, late, count](std::span<const std::uint8_t>) {
      if (closed->load()) late->fetch_add(1);
      count->fetch_add(1);
    });
    ASSERT_TRUE(i.has_value());
    while (count->load() < 10) std::this_thread::yield();
    (*i)->Close();
    closed->store(true);
    i->reset();
    EXPECT_EQ(late->load(), 0);
  }
  stop.store(true);
  flood.join();
}

TEST_F(Cables, AnInputClosedOrDestroyedFromItsOwnCallback) {
  serve({"loop"});
  RawEnd peer(path("loop"));
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    util::Mutex mu;
    util::CondVar cv;
    std::unique_ptr<In> port;
    int calls = 0;
    bool done = false;
    auto i = openInOn(*backend_, "loop", [&](std::span<const std::uint8_t>) {
      util::MutexLock lock(mu);
      ++calls;
      if (calls == 3) {
        if (destroy) {
          port.reset();  // the port goes away inside its own callback
        } else {
          port->Close();
        }
        done = true;
        cv.notifyAll();
      }
    });
    ASSERT_TRUE(i.has_value());
    {
      util::MutexLock lock(mu);
      port = std::move(*i);
    }
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(peer.sendMsg(Bytes{0xF8}));
    util::MutexLock lock(mu);
    ASSERT_TRUE(cv.waitFor(lock, 20s, [&] { return done; }));
    if (port) {
      lock.unlock();
      port->Close();
      lock.lock();
    }
    EXPECT_EQ(calls, 3);
  }
}

TEST_F(Cables, AServerKeepsToItsOwnFiles) {
  serve({"loop"});
  // The same cable twice: the live one stays.
  auto twice = CableServer::Start(dir_, {"loop"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "midi: cable \"loop\" is already served at \"" + path("loop") + "\"");
  // Anything but a socket is left alone.
  std::ofstream(path("file")) << "x";
  auto file = CableServer::Start(dir_, {"file"});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "midi: \"" + path("file") + "\" exists and is not a socket");
  for (const char* bad : {"", "a/b", ".."}) {
    EXPECT_FALSE(CableServer::Start(dir_, {bad}).has_value()) << bad;
  }
  // A socket left by a server that ended is replaced; stopping removes the files.
  server_->Stop();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path("loop");
  std::memcpy(addr.sun_path, p.data(), p.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto again = CableServer::Start(dir_, {"loop"});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  (*again)->Stop();
  EXPECT_FALSE(fs::exists(p));
  // A missing folder is made, owner-only.
  auto made = CableServer::Start(dir_ + "/new", {"x"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(fs::status(dir_ + "/new").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace bridge::midiport
