// The ALSA sequencer: ports are the sequencer's client:port pairs, named
// "client name:port name" in the sequencer's order. Each open port is a sequencer
// client of its own with one port subscribed to the chosen one; short messages
// travel as the sequencer's typed events and SysEx as its variable-length events.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.h"
#include "midiport/backend.h"
#include "midiport/cable_frame.h"
#include "midiport/pumped_in.h"
#include "util/mutex.h"
#include "util/unicode.h"

namespace bridge::midiport {
namespace {

// The device the sequencer lives on; without it there are no ports to list.
constexpr const char* kSeqDevice = "/dev/snd/seq";
// A SysEx message arriving in pieces is put together up to this size.
constexpr std::size_t kMaxSysEx = 64 * 1024;

struct SeqClose {
  void operator()(snd_seq_t* s) const { snd_seq_close(s); }
};
using SeqPtr = std::unique_ptr<snd_seq_t, SeqClose>;

struct CodecFree {
  void operator()(snd_midi_event_t* e) const { snd_midi_event_free(e); }
};
using CodecPtr = std::unique_ptr<snd_midi_event_t, CodecFree>;

struct ClientInfoFree {
  void operator()(snd_seq_client_info_t* i) const { snd_seq_client_info_free(i); }
};
struct PortInfoFree {
  void operator()(snd_seq_port_info_t* i) const { snd_seq_port_info_free(i); }
};

std::string alsaText(int rc) { return snd_strerror(rc); }

// A sequencer handle named after the program, or the reason there is none.
util::Result<SeqPtr> openSeq(bool nonBlocking) {
  if (::access(kSeqDevice, F_OK) != 0) return util::fail("midi: no ALSA sequencer on this machine");
  snd_seq_t* raw = nullptr;
  const int rc = snd_seq_open(&raw, "default", SND_SEQ_OPEN_DUPLEX, nonBlocking ? SND_SEQ_NONBLOCK : 0);
  if (rc < 0) return util::fail("midi: snd_seq_open: " + alsaText(rc));
  SeqPtr seq(raw);
  snd_seq_set_client_name(seq.get(), "Bellwick Bridge");
  return seq;
}

struct SeqPort {
  PortInfo info;
  int client = 0;
  int port = 0;
};

// The ports another client offers in direction d: outputs take our events
// (writable), inputs give theirs (readable).
std::vector<SeqPort> listPorts(snd_seq_t* seq, Direction d) {
  std::vector<SeqPort> out;
  snd_seq_client_info_t* ci = nullptr;
  snd_seq_port_info_t* pi = nullptr;
  if (snd_seq_client_info_malloc(&ci) < 0) return out;
  std::unique_ptr<snd_seq_client_info_t, ClientInfoFree> ciOwn(ci);
  if (snd_seq_port_info_malloc(&pi) < 0) return out;
  std::unique_ptr<snd_seq_port_info_t, PortInfoFree> piOwn(pi);
  const unsigned want = d == Direction::Output ? (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE)
                                               : (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
  const int self = snd_seq_client_id(seq);
  snd_seq_client_info_set_client(ci, -1);
  while (snd_seq_query_next_client(seq, ci) >= 0) {
    const int client = snd_seq_client_info_get_client(ci);
    if (client == SND_SEQ_CLIENT_SYSTEM || client == self) continue;
    const std::string clientName = snd_seq_client_info_get_name(ci);
    snd_seq_port_info_set_client(pi, client);
    snd_seq_port_info_set_port(pi, -1);
    while (snd_seq_query_next_port(seq, pi) >= 0) {
      const unsigned caps = snd_seq_port_info_get_capability(pi);
      if ((caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 || (caps & want) != want) continue;
      SeqPort p;
      p.info.ID = static_cast<int>(out.size());
      p.info.Name = clientName + ":" + snd_seq_port_info_get_name(pi);
      p.client = client;
      p.port = snd_seq_port_info_get_port(pi);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// The sequencer address of a port just listed: the same position and name if it
// is still there, else the first port of that name.
util::Result<SeqPort> findAgain(snd_seq_t* seq, Direction d, const PortInfo& want) {
  const auto ports = listPorts(seq, d);
  if (want.ID >= 0 && static_cast<std::size_t>(want.ID) < ports.size() && ports[want.ID].info.Name == want.Name) {
    return ports[want.ID];
  }
  for (const auto& p : ports) {
    if (p.info.Name == want.Name) return p;
  }
  return std::unexpected(PortNotFoundError{want.Name, directionName(d), {}}.error());
}

util::Error connectError(const std::string& name, int rc) {
  if (rc == -EBUSY) {
    return util::Error("midi: cannot connect to " + util::quoted(name) +
                           ": the MIDI port is already in use by another program",
                       std::string(kErrPortInUse));
  }
  return util::Error("midi: cannot connect to " + util::quoted(name) + ": " + alsaText(rc));
}

class AlsaOut final : public Out {
 public:
  AlsaOut(SeqPtr seq, int port, CodecPtr enc) : seq_(std::move(seq)), port_(port), enc_(std::move(enc)) {}
  ~AlsaOut() override { Close(); }

  util::Status Send(std::span<const std::uint8_t> msg) override {
    if (msg.empty()) return util::ok();
    if (msg.size() > 3) return std::unexpected(notShortError(msg.size()));
    util::MutexLock lock(mu_);
    if (closed_) return std::unexpected(sendClosedError());
    // The bytes as the packing table reads them; a message it drops is not sent.
    const ShortMessage m = UnpackShort(PackShort(msg));
    if (m.size == 0) return util::ok();
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_midi_event_reset_encode(enc_.get());
    const long used = snd_midi_event_encode(enc_.get(), m.data.data(), static_cast<long>(m.size), &ev);
    if (used < 0 || ev.type == SND_SEQ_EVENT_NONE) {
      return util::fail("midi: cannot encode " + cable::hexBytes(m.bytes()) + " as a sequencer event",
                        std::string(kErrNotAMessage));
    }
    return outputLocked(ev);
  }

  util::Status SendSysEx(std::span<const std::uint8_t> msg) override {
    if (msg.empty()) return util::ok();
    util::MutexLock lock(mu_);
    if (closed_) return std::unexpected(sysExClosedError());
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    // The sequencer copies the bytes before the direct output returns.
    snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(msg.size()), const_cast<std::uint8_t*>(msg.data()));
    return outputLocked(ev);
  }

  util::Status Close() override {
    util::MutexLock lock(mu_);
    if (closed_) return util::ok();
    closed_ = true;
    seq_.reset();  // closing the client removes its port and subscription
    enc_.reset();
    return util::ok();
  }

 private:
  util::Status outputLocked(snd_seq_event_t& ev) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    snd_seq_ev_set_source(&ev, port_);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    const int rc = snd_seq_event_output_direct(seq_.get(), &ev);
    if (rc < 0) return util::fail("midi: snd_seq_event_output_direct: " + alsaText(rc));
    return util::ok();
  }

  util::Mutex mu_;
  SeqPtr seq_ GUARDED_BY(mu_);
  const int port_;
  CodecPtr enc_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// An input's delivery thread: waits on the sequencer and a wake pipe.
class AlsaInCore final : public PumpCore {
 public:
  AlsaInCore(SeqPtr seq, CodecPtr dec, int wakeRead, int wakeWrite, std::string name, MessageFunc onMsg)
      : seq_(std::move(seq)),
        dec_(std::move(dec)),
        wakeRead_(wakeRead),
        wakeWrite_(wakeWrite),
        name_(std::move(name)),
        onMsg_(std::move(onMsg)) {}
  ~AlsaInCore() override {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  void wake() override {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &b, 1);
  }

  void pump() override {
    const int n = snd_seq_poll_descriptors_count(seq_.get(), POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(n > 0 ? n : 0) + 1);
    fds[0] = {wakeRead_, POLLIN, 0};
    if (n > 0) snd_seq_poll_descriptors(seq_.get(), fds.data() + 1, static_cast<unsigned>(n), POLLIN);
    for (;;) {
      for (auto& f : fds) f.revents = 0;
      const int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0 && errno != EINTR) {
        log::Logger().warn("midi_alsa_input_failed", {{"port", name_}, {"err", std::string(std::strerror(errno))}});
        return;
      }
      if (fds[0].revents != 0 || isClosed()) return;
      for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int got = snd_seq_event_input(seq_.get(), &ev);
        if (got == -EAGAIN || got == -EINTR) break;
        if (got == -ENOSPC) {
          log::Logger().warn("midi_alsa_input_overrun", {{"port", name_}});
          continue;
        }
        if (got < 0 || ev == nullptr) break;
        if (isClosed()) return;
        handle(*ev);
      }
    }
  }

 private:
  // Hands one sequencer event on as MIDI bytes.
  void handle(const snd_seq_event_t& ev) {
    if (ev.type == SND_SEQ_EVENT_SYSEX) {
      const auto* p = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
      const std::size_t len = ev.data.ext.len;
      if (p == nullptr || len == 0) return;
      // A long SysEx message may come in pieces; a piece beginning with F0 starts anew.
      if (p[0] == 0xF0) sysex_.clear();
      if (sysex_.empty() && p[0] != 0xF0) return;
      if (sysex_.size() + len > kMaxSysEx) {
        sysex_.clear();
        return;
      }
      sysex_.insert(sysex_.end(), p, p + len);
      if (sysex_.back() == 0xF7) {
        if (onMsg_) onMsg_(sysex_);
        sysex_.clear();
      }
      return;
    }
    unsigned char buf[16];
    const long n = snd_midi_event_decode(dec_.get(), buf, sizeof buf, &ev);
    if (n <= 0) return;  // not a MIDI event (announcements and the like)
    const ShortMessage m = UnpackShort(PackShort({buf, static_cast<std::size_t>(n < 3 ? n : 3)}));
    if (m.size > 0 && onMsg_) onMsg_(m.bytes());
  }

  SeqPtr seq_;
  CodecPtr dec_;
  const int wakeRead_;
  const int wakeWrite_;
  const std::string name_;
  const MessageFunc onMsg_;
  std::vector<std::uint8_t> sysex_;  // only the delivery thread touches it
};

class AlsaBackend final : public Backend {
 public:
  std::vector<PortInfo> List(Direction d) override {
    auto seq = openSeq(false);
    if (!seq) return {};
    std::vector<PortInfo> out;
    for (auto& p : listPorts(seq->get(), d)) out.push_back(std::move(p.info));
    return out;
  }

  util::Result<std::unique_ptr<Out>> OpenOut(const PortInfo& want) override {
    auto seq = openSeq(false);
    if (!seq) return std::unexpected(seq.error());
    auto target = findAgain(seq->get(), Direction::Output, want);
    if (!target) return std::unexpected(target.error());
    const int port = snd_seq_create_simple_port(seq->get(), "Bellwick Bridge out",
                                                SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return util::fail("midi: snd_seq_create_simple_port: " + alsaText(port));
    if (const int rc = snd_seq_connect_to(seq->get(), port, target->client, target->port); rc < 0) {
      return std::unexpected(connectError(want.Name, rc));
    }
    snd_midi_event_t* enc = nullptr;
    if (const int rc = snd_midi_event_new(16, &enc); rc < 0) return util::fail("midi: snd_midi_event_new: " + alsaText(rc));
    return std::make_unique<AlsaOut>(std::move(*seq), port, CodecPtr(enc));
  }

  util::Result<std::unique_ptr<In>> OpenIn(const PortInfo& want, MessageFunc onMsg) override {
    auto seq = openSeq(true);
    if (!seq) return std::unexpected(seq.error());
    auto source = findAgain(seq->get(), Direction::Input, want);
    if (!source) return std::unexpected(source.error());
    const int port = snd_seq_create_simple_port(seq->get(), "Bellwick Bridge in",
                                                SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return util::fail("midi: snd_seq_create_simple_port: " + alsaText(port));
    if (const int rc = snd_seq_connect_from(seq->get(), port, source->client, source->port); rc < 0) {
      return std::unexpected(connectError(want.Name, rc));
    }
    snd_midi_event_t* dec = nullptr;
    if (const int rc = snd_midi_event_new(16, &dec); rc < 0) return util::fail("midi: snd_midi_event_new: " + alsaText(rc));
    CodecPtr decOwn(dec);
    snd_midi_event_no_status(dec, 1);  // every message with its status byte
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return util::fail("midi: pipe: " + std::string(std::strerror(errno)));
    auto core = std::make_shared<AlsaInCore>(std::move(*seq), std::move(decOwn), wake[0], wake[1], want.Name,
                                             std::move(onMsg));
    return std::make_unique<PumpedIn>(std::move(core));
  }
};

}  // namespace

std::unique_ptr<Backend> alsaBackend() { return std::make_unique<AlsaBackend>(); }

}  // namespace bridge::midiport
