#include "midiport/winmm.h"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace bridge::midiport::winmm {
namespace {

constexpr std::uint32_t kHdrSize = sizeof(MidiHdr);
// SysEx sending: checks of the done flag and tries of the release, 1 ms apart.
constexpr int kDoneChecks = 500;
constexpr int kUnprepareTries = 100;
// The input's queues: completed buffers and packed short messages.
constexpr std::size_t kReadyCap = 16;
constexpr std::size_t kShortCap = 256;

std::atomic<std::int64_t> liveSysEx{0};
std::atomic<std::int64_t> liveInput{0};

// The flags word as the system leaves it; the system writes it on its own thread.
std::uint32_t flagsOf(MidiHdr& h) {
  return std::atomic_ref<std::uint32_t>(h.dwFlags).load(std::memory_order_acquire);
}

// ---- Output ----------------------------------------------------------------------

// One SysEx message handed to the system: its header and a copy of the bytes, at
// a fixed address for as long as the system may read them.
struct LongBuffer {
  explicit LongBuffer(std::span<const std::uint8_t> msg) : data(msg.begin(), msg.end()) {
    hdr.lpData = reinterpret_cast<char*>(data.data());
    hdr.dwBufferLength = static_cast<std::uint32_t>(data.size());
    liveSysEx.fetch_add(1);
  }
  ~LongBuffer() { liveSysEx.fetch_sub(1); }
  LongBuffer(const LongBuffer&) = delete;
  LongBuffer& operator=(const LongBuffer&) = delete;

  MidiHdr hdr;
  std::vector<std::uint8_t> data;
};

void keepSysEx(std::unique_ptr<LongBuffer> buf);

class WinOut final : public Out {
 public:
  WinOut(Sys& sys, Handle h) : sys_(sys), handle_(h) {}
  ~WinOut() override { Close(); }

  util::Status Send(std::span<const std::uint8_t> msg) override {
    if (msg.empty()) return util::ok();
    if (msg.size() > 3) return std::unexpected(notShortError(msg.size()));
    util::MutexLock lock(mu_);
    if (closed_) return std::unexpected(sendClosedError());
    return check("midiOutShortMsg", sys_.OutShortMsg(handle_, PackShort(msg)));
  }

  // Holds mu_ throughout, so SysEx and short messages on one output never interleave.
  util::Status SendSysEx(std::span<const std::uint8_t> msg) override {
    if (msg.empty()) return util::ok();
    util::MutexLock lock(mu_);
    if (closed_) return std::unexpected(sysExClosedError());
    auto buf = std::make_unique<LongBuffer>(msg);
    MidiHdr* hdr = &buf->hdr;
    if (const auto rc = sys_.OutPrepareHeader(handle_, hdr, kHdrSize); rc != kNoError) {
      return check("midiOutPrepareHeader", rc);
    }
    if (const auto rc = sys_.OutLongMsg(handle_, hdr, kHdrSize); rc != kNoError) {
      if (sys_.OutUnprepareHeader(handle_, hdr, kHdrSize) != kNoError) keepLocked(std::move(buf));
      return check("midiOutLongMsg", rc);
    }
    for (int i = 0; i < kDoneChecks && (flagsOf(*hdr) & kHdrDone) == 0; ++i) sys_.Pause(std::chrono::milliseconds(1));
    std::uint32_t rc = kStillPlaying;
    for (int i = 0; i < kUnprepareTries; ++i) {
      rc = sys_.OutUnprepareHeader(handle_, hdr, kHdrSize);
      if (rc != kStillPlaying) break;
      sys_.Pause(std::chrono::milliseconds(1));
    }
    if (rc == kStillPlaying) {
      keepLocked(std::move(buf));
      return util::fail("midiOutUnprepareHeader: buffer still held by the driver");
    }
    if (rc != kNoError) {
      // Whether the driver let go of the buffer is unknown: keep it.
      keepLocked(std::move(buf));
      return check("midiOutUnprepareHeader", rc);
    }
    return util::ok();
  }

  util::Status Close() override {
    util::MutexLock lock(mu_);
    if (closed_) return util::ok();
    closed_ = true;
    sys_.OutReset(handle_);
    const auto rc = sys_.OutClose(handle_);
    // A closed device holds no buffers (closing fails while it does): free the kept
    // ones. A device that would not close may still read them: they are never freed.
    for (auto& b : held_) {
      if (rc != kNoError) keepSysEx(std::move(b));
    }
    held_.clear();
    return check("midiOutClose", rc);
  }

 private:
  // Keeps a buffer the driver may still read until the device is closed.
  void keepLocked(std::unique_ptr<LongBuffer> buf) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    held_.push_back(std::move(buf));
  }

  Sys& sys_;
  util::Mutex mu_;
  const Handle handle_;
  bool closed_ GUARDED_BY(mu_) = false;
  // SysEx buffers the driver did not give back; never freed while it may read them.
  std::vector<std::unique_ptr<LongBuffer>> held_ GUARDED_BY(mu_);
};

// ---- Input -----------------------------------------------------------------------

// One receive buffer: the system's header and its 256 bytes.
struct InBuffer {
  InBuffer() { liveInput.fetch_add(1); }
  ~InBuffer() { liveInput.fetch_sub(1); }
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;

  MidiHdr hdr;
  char data[kInBufferSize] = {};
};

// Memory the system may still write into, kept (reachable) for the life of the
// process rather than freed under it.
struct Kept {
  util::Mutex mu;
  std::vector<std::unique_ptr<LongBuffer>> sysex GUARDED_BY(mu);
  std::vector<std::unique_ptr<InBuffer>> in GUARDED_BY(mu);
};

Kept& kept() {
  static Kept* k = new Kept();
  return *k;
}

void keepSysEx(std::unique_ptr<LongBuffer> buf) {
  Kept& k = kept();
  util::MutexLock lock(k.mu);
  k.sysex.push_back(std::move(buf));
}

// The input's three queues: completed buffer positions (ready), packed short
// messages (short) and the stop signal. Puts never wait; a full queue drops.
class Queues {
 public:
  bool putShort(std::uint32_t w) {
    util::MutexLock lock(mu_);
    if (stopped_ || shorts_.size() >= kShortCap) return false;
    shorts_.push_back(w);
    cv_.notifyOne();
    return true;
  }
  bool putReady(int pos) {
    util::MutexLock lock(mu_);
    if (stopped_ || ready_.size() >= kReadyCap) return false;
    ready_.push_back(pos);
    cv_.notifyOne();
    return true;
  }
  void stop() {
    util::MutexLock lock(mu_);
    stopped_ = true;
    cv_.notifyAll();
  }

  enum class Kind { Stop, Short, Ready };
  // Waits for the next item; stop wins over anything still queued.
  Kind take(std::uint32_t& word, int& pos) {
    util::MutexLock lock(mu_);
    cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopped_ || !shorts_.empty() || !ready_.empty(); });
    if (stopped_) return Kind::Stop;
    // Take turns when both wait, so neither kind starves the other.
    const bool takeReady = !ready_.empty() && (shorts_.empty() || preferReady_);
    preferReady_ = !preferReady_;
    if (takeReady) {
      pos = ready_.front();
      ready_.pop_front();
      return Kind::Ready;
    }
    word = shorts_.front();
    shorts_.pop_front();
    return Kind::Short;
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::uint32_t> shorts_ GUARDED_BY(mu_);
  std::deque<int> ready_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool preferReady_ GUARDED_BY(mu_) = false;
};

// What the system callback, the pump and the port share about one input.
struct InCore {
  InCore(Sys& s, MessageFunc cb) : sys(s), onMsg(std::move(cb)) {
    for (int k = 0; k < kInBuffers; ++k) {
      bufs[k] = std::make_unique<InBuffer>();
      bufs[k]->hdr.lpData = bufs[k]->data;
      bufs[k]->hdr.dwBufferLength = kInBufferSize;
      bufs[k]->hdr.dwUser = static_cast<std::uintptr_t>(k);
      addrs[k] = &bufs[k]->hdr;
    }
  }
  ~InCore() {
    // The system may still write into the buffers of a device it would not close.
    if (!keepBuffers.load()) return;
    Kept& k = kept();
    util::MutexLock lock(k.mu);
    for (auto& b : bufs) k.in.push_back(std::move(b));
  }
  InCore(const InCore&) = delete;
  InCore& operator=(const InCore&) = delete;

  // Hands buffer k to the system: bytes recorded and flags reset, prepared, added.
  util::Status giveBuffer(int k) {
    MidiHdr* h = addrs[k];
    h->dwBytesRecorded = 0;
    std::atomic_ref<std::uint32_t>(h->dwFlags).store(0, std::memory_order_release);
    if (auto st = check("midiInPrepareHeader", sys.InPrepareHeader(handle, h, kHdrSize)); !st) return st;
    return check("midiInAddBuffer", sys.InAddBuffer(handle, h, kHdrSize));
  }

  // The device's end: stops and resets it, takes the buffers back and closes it,
  // then forgets the registration. Runs once, after the pump has ended (or before
  // it ever started).
  void teardown();

  // Constant after construction.
  Sys& sys;
  const MessageFunc onMsg;
  std::array<std::unique_ptr<InBuffer>, kInBuffers> bufs;
  std::array<MidiHdr*, kInBuffers> addrs{};
  // Set while opening, before the pump starts; constant afterwards.
  Handle handle = 0;
  bool opened = false;
  std::uintptr_t id = 0;

  Queues q;
  std::atomic<bool> keepBuffers{false};

  util::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  bool teardownByPump GUARDED_BY(mu) = false;
};

// The process-wide registry: registration number -> input.
struct Registry {
  util::SharedMutex mu;
  std::map<std::uintptr_t, std::shared_ptr<InCore>> inputs GUARDED_BY(mu);
  std::uintptr_t next GUARDED_BY(mu) = 1;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: callbacks may come late
  return *r;
}

std::uintptr_t registerInput(const std::shared_ptr<InCore>& core) {
  Registry& r = registry();
  util::WriterLock lock(r.mu);
  const std::uintptr_t id = r.next++;
  r.inputs[id] = core;
  return id;
}

void unregisterInput(std::uintptr_t id) {
  std::shared_ptr<InCore> gone;  // released after the lock
  Registry& r = registry();
  util::WriterLock lock(r.mu);
  auto it = r.inputs.find(id);
  if (it == r.inputs.end()) return;
  gone = std::move(it->second);
  r.inputs.erase(it);
}

void InCore::teardown() {
  if (opened) {
    sys.InStop(handle);
    sys.InReset(handle);
    for (auto* h : addrs) sys.InUnprepareHeader(handle, h, kHdrSize);
    if (sys.InClose(handle) != kNoError) keepBuffers.store(true);
  }
  unregisterInput(id);
}

// Hands messages to onMsg until stop; gives each drained buffer back unless the
// input is closed.
void pump(const std::shared_ptr<InCore>& core) {
  std::vector<std::uint8_t> bytes;
  for (;;) {
    std::uint32_t word = 0;
    int pos = -1;
    const auto kind = core->q.take(word, pos);
    if (kind == Queues::Kind::Stop) break;
    if (kind == Queues::Kind::Short) {
      const ShortMessage m = UnpackShort(word);
      if (m.size > 0 && core->onMsg) core->onMsg(m.bytes());
      continue;
    }
    if (pos < 0 || pos >= kInBuffers) continue;
    InBuffer* b = core->bufs[pos].get();
    const std::uint32_t n = b->hdr.dwBytesRecorded;
    if (n > 0 && n <= kInBufferSize) {
      bytes.assign(b->data, b->data + n);
      if (core->onMsg) core->onMsg(bytes);
    }
    // Checked and given back under mu, so Close cannot begin its reset in between.
    util::MutexLock lock(core->mu);
    if (core->closed) continue;
    core->sys.InUnprepareHeader(core->handle, &b->hdr, kHdrSize);
    (void)core->giveBuffer(pos);  // a buffer the system refuses is simply one fewer
  }
  bool mine = false;
  {
    util::MutexLock lock(core->mu);
    mine = core->teardownByPump;
  }
  if (mine) core->teardown();
}

class WinIn final : public In {
 public:
  explicit WinIn(std::shared_ptr<InCore> core)
      : core_(std::move(core)), pump_([c = core_] { pump(c); }), pumpId_(pump_.get_id()) {}

  ~WinIn() override {
    Close();
    if (pump_.joinable() && pumpId_ == std::this_thread::get_id()) pump_.detach();
  }

  util::Status Close() override {
    const bool onPump = pumpId_ == std::this_thread::get_id();
    bool first = false;
    {
      util::MutexLock lock(core_->mu);
      first = !core_->closed;
      core_->closed = true;
      // From inside the callback the pump cannot be waited for: it tears the
      // device down itself once the running callback returns.
      if (first && onPump) core_->teardownByPump = true;
    }
    core_->q.stop();
    if (onPump) return util::ok();
    util::MutexLock serial(closeMu_);
    if (pump_.joinable()) pump_.join();
    // Only now, with no buffer being given back any more, the device is reset.
    if (first) core_->teardown();
    return util::ok();
  }

 private:
  std::shared_ptr<InCore> core_;
  util::Mutex closeMu_;  // one Close at a time waits and tears down
  std::jthread pump_;
  const std::thread::id pumpId_;
};

// ---- Listing and opening --------------------------------------------------------

class WinBackend final : public Backend {
 public:
  explicit WinBackend(Sys& sys) : sys_(sys) {}

  std::vector<PortInfo> List(Direction d) override {
    std::vector<PortInfo> out;
    const unsigned n = d == Direction::Output ? sys_.OutGetNumDevs() : sys_.InGetNumDevs();
    for (unsigned i = 0; i < n; ++i) {
      std::string name;
      const auto rc = d == Direction::Output ? sys_.OutGetDevCaps(i, name) : sys_.InGetDevCaps(i, name);
      if (rc == kNoError) out.push_back({static_cast<int>(i), name});
    }
    return out;
  }

  util::Result<std::unique_ptr<Out>> OpenOut(const PortInfo& port) override {
    Handle h = 0;
    if (auto st = check("midiOutOpen", sys_.OutOpen(h, static_cast<unsigned>(port.ID))); !st) {
      return std::unexpected(st.error());
    }
    return std::make_unique<WinOut>(sys_, h);
  }

  util::Result<std::unique_ptr<In>> OpenIn(const PortInfo& port, MessageFunc onMsg) override {
    auto core = std::make_shared<InCore>(sys_, std::move(onMsg));
    core->id = registerInput(core);
    if (auto st = check("midiInOpen", sys_.InOpen(core->handle, static_cast<unsigned>(port.ID), core->id)); !st) {
      unregisterInput(core->id);
      return std::unexpected(st.error());
    }
    core->opened = true;
    auto failOpen = [&](util::Error e) -> util::Result<std::unique_ptr<In>> {
      {
        util::MutexLock lock(core->mu);
        core->closed = true;
      }
      core->q.stop();
      core->teardown();
      return std::unexpected(std::move(e));
    };
    for (int k = 0; k < kInBuffers; ++k) {
      if (auto st = core->giveBuffer(k); !st) return failOpen(st.error());
    }
    if (auto st = check("midiInStart", sys_.InStart(core->handle)); !st) return failOpen(st.error());
    return std::make_unique<WinIn>(std::move(core));
  }

 private:
  Sys& sys_;
};

}  // namespace

void HandleCallback(std::uint32_t msg, std::uintptr_t instance, std::uintptr_t param1, std::uintptr_t) {
  if (msg != kMimData && msg != kMimLongData && msg != kMimLongError) return;
  Registry& r = registry();
  util::ReaderLock lock(r.mu);
  auto it = r.inputs.find(instance);
  if (it == r.inputs.end()) return;
  InCore& core = *it->second;
  if (msg == kMimData) {
    core.q.putShort(static_cast<std::uint32_t>(param1));
    return;
  }
  const auto* hdr = reinterpret_cast<const MidiHdr*>(param1);
  for (int k = 0; k < kInBuffers; ++k) {
    if (core.addrs[k] == hdr) {
      core.q.putReady(k);
      return;
    }
  }
}

util::Status check(std::string_view op, std::uint32_t code) {
  if (code == kNoError) return util::ok();
  const std::string c = std::to_string(code);
  if (code == kAllocated) {
    return util::fail(std::string(op) + ": the MIDI port is already in use by another program (code " + c +
                          ") \u2014 a virtual port that allows only one client cannot carry both Mixxx and the Bridge",
                      std::string(kErrPortInUse));
  }
  return util::fail(std::string(op) + ": winmm error " + c);
}

std::unique_ptr<Backend> backendOn(Sys& sys) { return std::make_unique<WinBackend>(sys); }

std::int64_t TEST_LiveSysExBuffers() { return liveSysEx.load(); }
std::int64_t TEST_LiveInputBuffers() { return liveInput.load(); }

}  // namespace bridge::midiport::winmm
