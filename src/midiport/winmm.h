// The Windows multimedia MIDI services (winmm) behind the ports interface. The
// rules (buffers, callbacks, the error rule and its texts) are written against
// Sys, a narrow seam holding the midiOut*/midiIn* calls they make, so that they
// build and are tested with a stand-in on any system; winmm_sys_win.cpp is the
// real seam on Windows. Internal to the module (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "midiport/backend.h"

namespace bridge::midiport::winmm {

// An open device (HMIDIOUT / HMIDIIN).
using Handle = std::uintptr_t;

// The system's codes and flags used here.
inline constexpr std::uint32_t kNoError = 0;          // MMSYSERR_NOERROR
inline constexpr std::uint32_t kAllocated = 4;        // MMSYSERR_ALLOCATED
inline constexpr std::uint32_t kStillPlaying = 65;    // MIDIERR_STILLPLAYING
inline constexpr std::uint32_t kMimData = 0x3C3;      // MIM_DATA
inline constexpr std::uint32_t kMimLongData = 0x3C4;  // MIM_LONGDATA
inline constexpr std::uint32_t kMimLongError = 0x3C6; // MIM_LONGERROR
inline constexpr std::uint32_t kHdrDone = 0x1;        // MHDR_DONE
inline constexpr std::uint32_t kCallbackFunction = 0x30000;  // CALLBACK_FUNCTION

// MIDIHDR, laid out exactly as the system declares it. The system's header packs
// its records to single bytes, so after dwFlags its own fields (lpNext, reserved,
// dwOffset, dwReserved[8]) sit at unaligned places: they are kept here as the bytes
// they take, never read, and the whole record is 112 bytes on 64-bit Windows. The
// fields used here keep their natural alignment (dwFlags is read atomically).
struct MidiHdr {
  char* lpData = nullptr;
  std::uint32_t dwBufferLength = 0;
  std::uint32_t dwBytesRecorded = 0;
  std::uintptr_t dwUser = 0;
  std::uint32_t dwFlags = 0;
  unsigned char systemFields[sizeof(void*) == 8 ? 84 : 44] = {};
};
static_assert(sizeof(void*) != 8 || sizeof(MidiHdr) == 112, "MIDIHDR is 112 bytes on 64-bit Windows");
static_assert(sizeof(void*) != 4 || sizeof(MidiHdr) == 64, "MIDIHDR is 64 bytes on 32-bit Windows");

// Receive buffers per input and their size.
inline constexpr int kInBuffers = 8;
inline constexpr std::size_t kInBufferSize = 256;

// The midiOut*/midiIn* calls the rules make; every call answers the system's code.
class Sys {
 public:
  virtual ~Sys() = default;
  virtual unsigned OutGetNumDevs() = 0;
  // midiOutGetDevCapsW; on success name holds the product name (UTF-8).
  virtual std::uint32_t OutGetDevCaps(unsigned id, std::string& name) = 0;
  virtual unsigned InGetNumDevs() = 0;
  virtual std::uint32_t InGetDevCaps(unsigned id, std::string& name) = 0;
  // midiOutOpen with no callback.
  virtual std::uint32_t OutOpen(Handle& h, unsigned id) = 0;
  virtual std::uint32_t OutShortMsg(Handle h, std::uint32_t msg) = 0;
  virtual std::uint32_t OutPrepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) = 0;
  virtual std::uint32_t OutLongMsg(Handle h, MidiHdr* hdr, std::uint32_t size) = 0;
  virtual std::uint32_t OutUnprepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) = 0;
  virtual std::uint32_t OutReset(Handle h) = 0;
  virtual std::uint32_t OutClose(Handle h) = 0;
  // midiInOpen with the callback function (kCallbackFunction) that passes every
  // call to HandleCallback, and instance as its instance word.
  virtual std::uint32_t InOpen(Handle& h, unsigned id, std::uintptr_t instance) = 0;
  virtual std::uint32_t InPrepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) = 0;
  virtual std::uint32_t InUnprepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) = 0;
  virtual std::uint32_t InAddBuffer(Handle h, MidiHdr* hdr, std::uint32_t size) = 0;
  virtual std::uint32_t InStart(Handle h) = 0;
  virtual std::uint32_t InStop(Handle h) = 0;
  virtual std::uint32_t InReset(Handle h) = 0;
  virtual std::uint32_t InClose(Handle h) = 0;
  // The short pauses of SysEx sending (1 ms each).
  virtual void Pause(std::chrono::milliseconds d) = 0;
};

// The one system callback of every input (MidiInProc's message, instance word and
// two parameters). Runs on the system's thread: it only queues, never waits.
void HandleCallback(std::uint32_t msg, std::uintptr_t instance, std::uintptr_t param1, std::uintptr_t param2);

// The error rule: 0 is success; 4 is "%s: the MIDI port is already in use by
// another program (code %d) — …"; any other code "%s: winmm error %d", with %s the
// system operation's name.
util::Status check(std::string_view op, std::uint32_t code);

// The ports of the services behind sys.
std::unique_ptr<Backend> backendOn(Sys& sys);

// The real services (Windows only).
Sys& systemSys();
std::unique_ptr<Backend> systemBackend();

// Memory handed to the system that is not freed yet: SysEx send buffers and input
// receive buffers (for tests of the rule that a buffer the system may still read
// is never freed).
std::int64_t TEST_LiveSysExBuffers();
std::int64_t TEST_LiveInputBuffers();

}  // namespace bridge::midiport::winmm
