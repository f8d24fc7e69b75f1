// A stand-in for the Windows multimedia MIDI services behind the winmm seam: it
// keeps devices, prepared and queued headers the way the system does, answers the
// codes the tests choose, plays the driver's part (filling queued input buffers and
// calling the system callback) and writes down every rule the port breaks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "midiport/winmm.h"
#include "util/mutex.h"

namespace bridge::midiport::winmm {

class FakeSys final : public Sys {
 public:
  // ---- What the tests set (before opening anything) ----
  std::vector<std::string> outNames;
  std::vector<std::string> inNames;
  std::set<unsigned> capsFail;  // devices whose capabilities query fails

  // The code an operation ("OutOpen", "InAddBuffer", ...) answers instead of 0.
  void failWith(const std::string& op, std::uint32_t code) {
    util::MutexLock lock(mu_);
    fail_[op] = code;
  }
  // SysEx sending: the done flag is set after this many pauses (-1: never), and
  // midiOutUnprepareHeader answers "still playing" this many times first.
  void setSysExTiming(int doneAfterPauses, int stillPlaying) {
    util::MutexLock lock(mu_);
    doneAfterPauses_ = doneAfterPauses;
    stillPlaying_ = stillPlaying;
  }

  // ---- What the tests read ----
  std::vector<std::string> calls() {
    util::MutexLock lock(mu_);
    return calls_;
  }
  std::vector<std::string> violations() {
    util::MutexLock lock(mu_);
    return violations_;
  }
  std::vector<std::uint32_t> shortMsgs() {
    util::MutexLock lock(mu_);
    return shortMsgs_;
  }
  std::vector<std::vector<std::uint8_t>> longMsgs() {
    util::MutexLock lock(mu_);
    return longMsgs_;
  }
  int pauses() {
    util::MutexLock lock(mu_);
    return pauses_;
  }
  std::uintptr_t inInstance() {
    util::MutexLock lock(mu_);
    return instance_;
  }
  std::size_t queuedInputBuffers() {
    util::MutexLock lock(mu_);
    return queued_.size();
  }
  // The header of the SysEx message sent last (still readable when the port kept it).
  MidiHdr* lastLongHeader() {
    util::MutexLock lock(mu_);
    return lastLong_;
  }
  void clearCalls() {
    util::MutexLock lock(mu_);
    calls_.clear();
  }

  // ---- The driver's part ----

  // A short message arrives on the open input.
  void deliverShort(std::uint32_t word) {
    const std::uintptr_t inst = inInstance();
    HandleCallback(kMimData, inst, word, 0);
  }

  // The oldest queued input buffer is filled with msg (up to its length) and handed
  // back through the callback. False when no buffer is queued.
  bool deliverLong(const std::vector<std::uint8_t>& msg) {
    util::MutexLock driver(driverMu_);
    MidiHdr* h = nullptr;
    std::uintptr_t inst = 0;
    {
      util::MutexLock lock(mu_);
      if (queued_.empty() || !inStarted_) return false;
      h = queued_.front();
      queued_.pop_front();
      inst = instance_;
    }
    const std::size_t n = std::min<std::size_t>(msg.size(), h->dwBufferLength);
    std::memcpy(h->lpData, msg.data(), n);
    h->dwBytesRecorded = static_cast<std::uint32_t>(n);
    std::atomic_ref<std::uint32_t>(h->dwFlags).fetch_or(kHdrDone);
    HandleCallback(kMimLongData, inst, reinterpret_cast<std::uintptr_t>(h), 0);
    return true;
  }

  // ---- The seam ----

  unsigned OutGetNumDevs() override { return static_cast<unsigned>(outNames.size()); }
  std::uint32_t OutGetDevCaps(unsigned id, std::string& name) override {
    if (capsFail.contains(id) || id >= outNames.size()) return 2;
    name = outNames[id];
    return kNoError;
  }
  unsigned InGetNumDevs() override { return static_cast<unsigned>(inNames.size()); }
  std::uint32_t InGetDevCaps(unsigned id, std::string& name) override {
    if (capsFail.contains(id) || id >= inNames.size()) return 2;
    name = inNames[id];
    return kNoError;
  }

  std::uint32_t OutOpen(Handle& h, unsigned id) override {
    util::MutexLock lock(mu_);
    h = 0x100 + id;
    return answerLocked("midiOutOpen " + std::to_string(id), "OutOpen");
  }
  std::uint32_t OutShortMsg(Handle, std::uint32_t msg) override {
    util::MutexLock lock(mu_);
    const auto rc = answerLocked("midiOutShortMsg", "OutShortMsg");
    if (rc == kNoError) shortMsgs_.push_back(msg);
    return rc;
  }
  std::uint32_t OutPrepareHeader(Handle, MidiHdr* hdr, std::uint32_t size) override {
    util::MutexLock lock(mu_);
    // MIDIHDR as the system declares it: packed, 112 bytes on 64-bit Windows.
    if (size != 112 && sizeof(void*) == 8) violations_.push_back("header size " + std::to_string(size));
    const auto rc = answerLocked("midiOutPrepareHeader", "OutPrepareHeader");
    if (rc == kNoError) outPrepared_.insert(hdr);
    return rc;
  }
  std::uint32_t OutLongMsg(Handle, MidiHdr* hdr, std::uint32_t) override {
    util::MutexLock lock(mu_);
    if (!outPrepared_.contains(hdr)) violations_.push_back("midiOutLongMsg of an unprepared header");
    const auto rc = answerLocked("midiOutLongMsg", "OutLongMsg");
    if (rc != kNoError) return rc;
    longMsgs_.emplace_back(reinterpret_cast<std::uint8_t*>(hdr->lpData),
                           reinterpret_cast<std::uint8_t*>(hdr->lpData) + hdr->dwBufferLength);
    lastLong_ = hdr;
    longPending_ = hdr;
    pausesSinceLong_ = 0;
    if (doneAfterPauses_ == 0) markDoneLocked();
    return kNoError;
  }
  std::uint32_t OutUnprepareHeader(Handle, MidiHdr* hdr, std::uint32_t) override {
    util::MutexLock lock(mu_);
    calls_.push_back("midiOutUnprepareHeader");
    if (stillPlaying_ > 0) {
      --stillPlaying_;
      return kStillPlaying;
    }
    if (auto it = fail_.find("OutUnprepareHeader"); it != fail_.end()) return it->second;
    if (hdr == longPending_) {
      if ((std::atomic_ref<std::uint32_t>(hdr->dwFlags).load() & kHdrDone) == 0) return kStillPlaying;
      longPending_ = nullptr;
    }
    outPrepared_.erase(hdr);
    return kNoError;
  }
  std::uint32_t OutReset(Handle) override {
    util::MutexLock lock(mu_);
    // Every buffer still playing comes back, done.
    if (longPending_ != nullptr) markDoneLocked();
    longPending_ = nullptr;
    return answerLocked("midiOutReset", "OutReset");
  }
  std::uint32_t OutClose(Handle) override {
    util::MutexLock lock(mu_);
    const auto rc = answerLocked("midiOutClose", "OutClose");
    if (rc == kNoError && longPending_ != nullptr) violations_.push_back("midiOutClose with a buffer still held");
    return rc;
  }

  std::uint32_t InOpen(Handle& h, unsigned id, std::uintptr_t instance) override {
    util::MutexLock lock(mu_);
    h = 0x200 + id;
    const auto rc = answerLocked("midiInOpen " + std::to_string(id), "InOpen");
    if (rc != kNoError) return rc;
    instance_ = instance;
    inOpen_ = true;
    inStarted_ = false;
    inReset_ = false;
    inPrepared_.clear();
    queued_.clear();
    return kNoError;
  }
  std::uint32_t InPrepareHeader(Handle, MidiHdr* hdr, std::uint32_t) override {
    util::MutexLock lock(mu_);
    if (!inOpen_) violations_.push_back("midiInPrepareHeader on a closed device");
    const auto rc = answerLocked("midiInPrepareHeader", "InPrepareHeader");
    if (rc == kNoError) inPrepared_.insert(hdr);
    return rc;
  }
  std::uint32_t InUnprepareHeader(Handle, MidiHdr* hdr, std::uint32_t) override {
    util::MutexLock lock(mu_);
    if (!inOpen_) violations_.push_back("midiInUnprepareHeader on a closed device");
    calls_.push_back("midiInUnprepareHeader");
    if (std::find(queued_.begin(), queued_.end(), hdr) != queued_.end()) return kStillPlaying;
    inPrepared_.erase(hdr);
    return kNoError;
  }
  std::uint32_t InAddBuffer(Handle, MidiHdr* hdr, std::uint32_t) override {
    util::MutexLock lock(mu_);
    if (!inOpen_) violations_.push_back("midiInAddBuffer on a closed device");
    if (inReset_) violations_.push_back("midiInAddBuffer after midiInReset");
    if (!inPrepared_.contains(hdr)) violations_.push_back("midiInAddBuffer of an unprepared header");
    const auto rc = answerLocked("midiInAddBuffer", "InAddBuffer");
    if (rc == kNoError) queued_.push_back(hdr);
    return rc;
  }
  std::uint32_t InStart(Handle) override {
    util::MutexLock lock(mu_);
    const auto rc = answerLocked("midiInStart", "InStart");
    if (rc == kNoError) inStarted_ = true;
    return rc;
  }
  std::uint32_t InStop(Handle) override {
    util::MutexLock lock(mu_);
    inStarted_ = false;
    return answerLocked("midiInStop", "InStop");
  }
  // Hands every queued buffer back, done and empty, as the system does; waits for a
  // buffer the driver is filling.
  std::uint32_t InReset(Handle) override {
    util::MutexLock driver(driverMu_);
    std::deque<MidiHdr*> back;
    std::uintptr_t inst = 0;
    std::uint32_t rc = 0;
    {
      util::MutexLock lock(mu_);
      rc = answerLocked("midiInReset", "InReset");
      inReset_ = true;
      inStarted_ = false;
      back.swap(queued_);
      inst = instance_;
    }
    for (MidiHdr* h : back) {
      h->dwBytesRecorded = 0;
      std::atomic_ref<std::uint32_t>(h->dwFlags).fetch_or(kHdrDone);
      HandleCallback(kMimLongData, inst, reinterpret_cast<std::uintptr_t>(h), 0);
    }
    return rc;
  }
  std::uint32_t InClose(Handle) override {
    util::MutexLock lock(mu_);
    const auto rc = answerLocked("midiInClose", "InClose");
    if (rc != kNoError) return rc;
    if (!queued_.empty()) {
      violations_.push_back("midiInClose with buffers still queued");
      return kStillPlaying;
    }
    inOpen_ = false;
    return kNoError;
  }

  void Pause(std::chrono::milliseconds) override {
    util::MutexLock lock(mu_);
    ++pauses_;
    ++pausesSinceLong_;
    if (longPending_ != nullptr && doneAfterPauses_ > 0 && pausesSinceLong_ >= doneAfterPauses_) markDoneLocked();
  }

 private:
  std::uint32_t answerLocked(const std::string& call, const std::string& op) EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    calls_.push_back(call);
    auto it = fail_.find(op);
    return it == fail_.end() ? kNoError : it->second;
  }
  void markDoneLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::atomic_ref<std::uint32_t>(longPending_->dwFlags).fetch_or(kHdrDone);
  }

  util::Mutex driverMu_;  // held while the driver fills a buffer, and by midiInReset
  util::Mutex mu_;
  std::map<std::string, std::uint32_t> fail_ GUARDED_BY(mu_);
  int doneAfterPauses_ GUARDED_BY(mu_) = 0;
  int stillPlaying_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<std::string> violations_ GUARDED_BY(mu_);
  std::vector<std::uint32_t> shortMsgs_ GUARDED_BY(mu_);
  std::vector<std::vector<std::uint8_t>> longMsgs_ GUARDED_BY(mu_);
  std::set<MidiHdr*> outPrepared_ GUARDED_BY(mu_);
  MidiHdr* longPending_ GUARDED_BY(mu_) = nullptr;
  MidiHdr* lastLong_ GUARDED_BY(mu_) = nullptr;
  int pauses_ GUARDED_BY(mu_) = 0;
  int pausesSinceLong_ GUARDED_BY(mu_) = 0;
  std::uintptr_t instance_ GUARDED_BY(mu_) = 0;
  bool inOpen_ GUARDED_BY(mu_) = false;
  bool inStarted_ GUARDED_BY(mu_) = false;
  bool inReset_ GUARDED_BY(mu_) = false;
  std::set<MidiHdr*> inPrepared_ GUARDED_BY(mu_);
  std::deque<MidiHdr*> queued_ GUARDED_BY(mu_);
};

}  // namespace bridge::midiport::winmm
