// The real Windows multimedia MIDI services behind the winmm seam.
#include <windows.h>
#include <mmsystem.h>

#include <cstddef>
#include <cwchar>

#include "midiport/winmm.h"

namespace bridge::midiport::winmm {
namespace {

// The module's record must be the system's, field for field.
static_assert(sizeof(MidiHdr) == sizeof(MIDIHDR));
// Equal offsets are what allow hdrOf to pass a MidiHdr to the system by a plain pointer cast.
static_assert(offsetof(MidiHdr, lpData) == offsetof(MIDIHDR, lpData));
static_assert(offsetof(MidiHdr, dwBufferLength) == offsetof(MIDIHDR, dwBufferLength));
static_assert(offsetof(MidiHdr, dwBytesRecorded) == offsetof(MIDIHDR, dwBytesRecorded));
static_assert(offsetof(MidiHdr, dwUser) == offsetof(MIDIHDR, dwUser));
static_assert(offsetof(MidiHdr, dwFlags) == offsetof(MIDIHDR, dwFlags));
// The system's own fields lie in the bytes kept for them.
static_assert(offsetof(MidiHdr, systemFields) == offsetof(MIDIHDR, lpNext));
// The kept bytes must end where the system's record ends: on 64-bit Windows they start at 28, and
// 28 + 84 = 112.
static_assert(offsetof(MidiHdr, systemFields) + sizeof(MidiHdr::systemFields) == sizeof(MIDIHDR));
// Both capability records hold 8 bytes of ids and version and 64 of name (32 UTF-16 units); 12
// more bytes for output make 84, and 4 more for input make 76.
static_assert(sizeof(void*) != 8 || sizeof(MIDIOUTCAPSW) == 84);
static_assert(sizeof(void*) != 8 || sizeof(MIDIINCAPSW) == 76);
// winmm.h spells these codes as plain numbers so that it builds without the system headers; a
// wrong number stops the build here.
static_assert(kNoError == MMSYSERR_NOERROR && kAllocated == MMSYSERR_ALLOCATED &&
              kStillPlaying == MIDIERR_STILLPLAYING);
static_assert(kMimData == MIM_DATA && kMimLongData == MIM_LONGDATA && kMimLongError == MIM_LONGERROR);
static_assert(kHdrDone == MHDR_DONE && kCallbackFunction == CALLBACK_FUNCTION);

// The one callback every input is opened with; created with the program.
void CALLBACK midiInProc(HMIDIIN, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
  // The device handle is dropped, as the instance word given to InOpen already tells which input
  // is calling.
  HandleCallback(wMsg, static_cast<std::uintptr_t>(dwInstance), static_cast<std::uintptr_t>(dwParam1),
                 static_cast<std::uintptr_t>(dwParam2));
}

// A product name (UTF-16, at most MAXPNAMELEN units) as UTF-8.
std::string utf8(const WCHAR* w, std::size_t max) {
  // Bounded by max, so a name that fills its array without a terminating zero is not read past the
  // end.
  const int len = static_cast<int>(::wcsnlen(w, max));
  if (len == 0) return {};
  // This first call only measures. With an explicit length no terminating zero is counted, so n is
  // the exact string size: a lone U+00E9 is one unit in and two bytes out.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

HMIDIOUT outOf(Handle h) { return reinterpret_cast<HMIDIOUT>(h); }
HMIDIIN inOf(Handle h) { return reinterpret_cast<HMIDIIN>(h); }
// No copy is made: the system sets its flags in the caller's own record, which must therefore stay
// at the same address from prepare to unprepare.
LPMIDIHDR hdrOf(MidiHdr* h) { return reinterpret_cast<LPMIDIHDR>(h); }

// Keeps no state of its own: it converts handles and records, forwards to winmm and returns the
// code untranslated. The order of calls and the lifetime of buffers are the caller's to keep.
class SystemSys final : public Sys {
 public:
  unsigned OutGetNumDevs() override { return ::midiOutGetNumDevs(); }
  std::uint32_t OutGetDevCaps(unsigned id, std::string& name) override {
    MIDIOUTCAPSW caps{};
    const MMRESULT rc = ::midiOutGetDevCapsW(id, &caps, sizeof caps);
    // On failure name keeps what the caller had in it.
    if (rc == MMSYSERR_NOERROR) name = utf8(caps.szPname, MAXPNAMELEN);
    return rc;
  }
  unsigned InGetNumDevs() override { return ::midiInGetNumDevs(); }
  std::uint32_t InGetDevCaps(unsigned id, std::string& name) override {
    MIDIINCAPSW caps{};
    const MMRESULT rc = ::midiInGetDevCapsW(id, &caps, sizeof caps);
    if (rc == MMSYSERR_NOERROR) name = utf8(caps.szPname, MAXPNAMELEN);
    return rc;
  }
  std::uint32_t OutOpen(Handle& h, unsigned id) override {
    HMIDIOUT out = nullptr;
    // Without a callback nothing announces the end of a long message; the sender sees it from
    // kHdrDone in dwFlags.
    const MMRESULT rc = ::midiOutOpen(&out, id, 0, 0, CALLBACK_NULL);
    h = reinterpret_cast<Handle>(out);
    return rc;
  }
  // The message is packed with its status in the low byte: note on 90 3C 40 (hex) is passed as
  // 0x00403C90.
  std::uint32_t OutShortMsg(Handle h, std::uint32_t msg) override { return ::midiOutShortMsg(outOf(h), msg); }
  std::uint32_t OutPrepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) override {
    return ::midiOutPrepareHeader(outOf(h), hdrOf(hdr), size);
  }
  // May return before the bytes are sent, so the record and its data must stay allocated until the
  // system marks them done.
  std::uint32_t OutLongMsg(Handle h, MidiHdr* hdr, std::uint32_t size) override {
    return ::midiOutLongMsg(outOf(h), hdrOf(hdr), size);
  }
  // Answers kStillPlaying while the buffer is still queued; it may not be freed then.
  std::uint32_t OutUnprepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) override {
    return ::midiOutUnprepareHeader(outOf(h), hdrOf(hdr), size);
  }
  // Silences sounding notes and hands back pending long-message buffers marked as done.
  std::uint32_t OutReset(Handle h) override { return ::midiOutReset(outOf(h)); }
  std::uint32_t OutClose(Handle h) override { return ::midiOutClose(outOf(h)); }
  std::uint32_t InOpen(Handle& h, unsigned id, std::uintptr_t instance) override {
    HMIDIIN in = nullptr;
    // The callback's address travels as an integer because CALLBACK_FUNCTION decides how that
    // parameter is read. The instance word comes back with each call, so what it refers to must
    // last until the input is closed.
    const MMRESULT rc = ::midiInOpen(&in, id, reinterpret_cast<DWORD_PTR>(&midiInProc),
                                     static_cast<DWORD_PTR>(instance), CALLBACK_FUNCTION);
    h = reinterpret_cast<Handle>(in);
    return rc;
  }
  std::uint32_t InPrepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) override {
    return ::midiInPrepareHeader(inOf(h), hdrOf(hdr), size);
  }
  std::uint32_t InUnprepareHeader(Handle h, MidiHdr* hdr, std::uint32_t size) override {
    return ::midiInUnprepareHeader(inOf(h), hdrOf(hdr), size);
  }
  // Takes a prepared buffer, which then belongs to the system until it comes back through the
  // callback.
  std::uint32_t InAddBuffer(Handle h, MidiHdr* hdr, std::uint32_t size) override {
    return ::midiInAddBuffer(inOf(h), hdrOf(hdr), size);
  }
  std::uint32_t InStart(Handle h) override { return ::midiInStart(inOf(h)); }
  // Only a buffer being filled comes back here; empty ones stay queued until InReset returns them.
  std::uint32_t InStop(Handle h) override { return ::midiInStop(inOf(h)); }
  std::uint32_t InReset(Handle h) override { return ::midiInReset(inOf(h)); }
  // Refused with kStillPlaying while buffers are queued, hence InReset has to come first.
  std::uint32_t InClose(Handle h) override { return ::midiInClose(inOf(h)); }
  void Pause(std::chrono::milliseconds d) override { ::Sleep(static_cast<DWORD>(d.count())); }
};

}  // namespace

Sys& systemSys() {
  static SystemSys* sys = new SystemSys();  // never destroyed: inputs may close late
  return *sys;
}

std::unique_ptr<Backend> systemBackend() { return backendOn(systemSys()); }

}  // namespace bridge::midiport::winmm
