// The tray's platform half: the icon file carried in the program and the choice of
// its images; on Windows (under Wine in CI) the clipboard and the notification-area
// facility against the system's own clipboard, windows and menus.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tray/clipboard.h"
#include "tray/icon.h"
#include "tray/system_facility.h"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/winapi.h"
#include "tray/facility_win.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#endif

namespace bridge::tray {
namespace {

std::vector<std::byte> bytesOf(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

void put16(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::byte>(v & 0xFF);
  b[at + 1] = static_cast<std::byte>(v >> 8);
}
void put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

// An icon file with one entry per size; each image is 4 bytes holding its size.
std::vector<std::byte> iconFile(std::vector<int> sizes) {
  std::vector<std::byte> f(6 + 16 * sizes.size() + 4 * sizes.size());
  put16(f, 2, 1);
  put16(f, 4, static_cast<std::uint32_t>(sizes.size()));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    f[e] = static_cast<std::byte>(sizes[i] == 256 ? 0 : sizes[i]);
    put32(f, e + 8, 4);
    const std::size_t at = 6 + 16 * sizes.size() + 4 * i;
    put32(f, e + 12, static_cast<std::uint32_t>(at));
    put32(f, at, static_cast<std::uint32_t>(sizes[i]));
  }
  return f;
}

TEST(TrayIcon, TheProgramCarriesFourSquareTrueColourImages) {
  const auto ico = BridgeIcon();
  ASSERT_GE(ico.size(), 6u);
  for (const int want : {16, 32, 48, 64}) {
    const auto img = PickIconImage(ico, want);
    ASSERT_TRUE(img) << want;
    EXPECT_EQ(img->size, want);
    // A bitmap header: its own size 40, the width, twice the height (colour and
    // mask), 32 bits a pixel; then the colour rows and the mask rows.
    ASSERT_GE(img->data.size(), 40u);
    auto le32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(img->data[at + i]) << (8 * i);
      return v;
    };
    EXPECT_EQ(le32(0), 40u);
    EXPECT_EQ(le32(4), static_cast<std::uint32_t>(want));
    EXPECT_EQ(le32(8), static_cast<std::uint32_t>(2 * want));
    EXPECT_EQ(static_cast<int>(img->data[14]), 32);
    const std::size_t maskRow = ((want + 31) / 32) * 4;
    EXPECT_EQ(img->data.size(), 40u + 4u * want * want + maskRow * want);
  }
}

TEST(TrayIcon, PicksTheSmallestImageAtLeastAsWideElseTheWidest) {
  const auto ico = iconFile({32, 16, 256, 48});
  struct Case {
    int want, got;
  } cases[] = {{1, 16}, {16, 16}, {17, 32}, {33, 48}, {49, 256}, {300, 256}};
  for (const auto& c : cases) {
    const auto img = PickIconImage(ico, c.want);
    ASSERT_TRUE(img) << c.want;
    EXPECT_EQ(img->size, c.got) << c.want;
    ASSERT_EQ(img->data.size(), 4u);
    EXPECT_EQ(static_cast<int>(img->data[0]) | static_cast<int>(img->data[1]) << 8, c.got) << c.want;
  }
}

TEST(TrayIcon, DamagedFilesGiveNoImage) {
  auto pastTheEnd = iconFile({16});
  put32(pastTheEnd, 6 + 12, static_cast<std::uint32_t>(pastTheEnd.size() - 3));
  auto hugeOffset = iconFile({16});
  put32(hugeOffset, 6 + 12, 0xFFFFFFF0u);
  auto empty = iconFile({16});
  put32(empty, 6 + 8, 0);
  auto cursor = iconFile({16});
  put16(cursor, 2, 2);
  auto shortDir = iconFile({16, 32});
  shortDir.resize(6 + 16);
  const std::vector<std::pair<std::string, std::vector<std::byte>>> cases = {
      {"nothing", {}},
      {"header only", bytesOf({0, 0, 1, 0})},
      {"no images", bytesOf({0, 0, 1, 0, 0, 0})},
      {"a cursor file", cursor},
      {"directory cut short", shortDir},
      {"image past the end", pastTheEnd},
      {"offset far outside", hugeOffset},
      {"empty image", empty},
  };
  for (const auto& [name, f] : cases) EXPECT_FALSE(PickIconImage(f, 16)) << name;
}

#if !defined(_WIN32)
TEST(Clipboard, ThereIsNoneWithoutTheWindowsProgram) {
  const auto st = copyToClipboard("123456");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no clipboard on this system");
  EXPECT_TRUE(NewSystemFacility() == nullptr);
}
#else

// The clipboard's Unicode text, read as another program would.
std::optional<std::string> clipboardText() {
  std::optional<std::string> out;
  if (!::OpenClipboard(nullptr)) return out;
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
      out = platform::win::narrow(p);
      ::GlobalUnlock(h);
    }
  }
  ::CloseClipboard();
  return out;
}

TEST(Clipboard, TextReplacesWhatWasThereAndReadsBackExactly) {
  for (const std::string text : {"482913", "Caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xA7", "x"}) {
    const auto st = copyToClipboard(text);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(clipboardText(), text);
  }
}

TEST(Clipboard, ATextWithAZeroCharacterLeavesTheClipboardAlone) {
  ASSERT_TRUE(copyToClipboard("before"));
  const auto st = copyToClipboard(std::string("12\0" "34", 5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::make_error_code(std::errc::invalid_argument).message());
  EXPECT_EQ(clipboardText(), "before");
}

TEST(Clipboard, AnotherProgramHoldingTheClipboardIsNamed) {
  ASSERT_TRUE(copyToClipboard("before"));
  std::atomic<bool> holding{false}, release{false};
  // Another thread stands for the other program: the clipboard is owned per thread.
  std::thread other([&] {
    if (::OpenClipboard(nullptr)) {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::CloseClipboard();
    }
    holding = true;  // even when opening failed, so that the test goes on and fails below
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto st = copyToClipboard("482913");
  release = true;
  other.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "another program is using the clipboard");
  EXPECT_EQ(clipboardText(), "before");
  // Once it lets go, copying works again.
  EXPECT_TRUE(copyToClipboard("482913"));
  EXPECT_EQ(clipboardText(), "482913");
}

// A facility running on a thread of its own, as start-up runs it.
class FacilityTest : public ::testing::Test {
 protected:
  void start(std::function<void(WindowsFacility&)> build) {
    runner_ = std::thread([this, build] {
      facility_.Run(
          [this, build] {
            build(facility_);
            ready_ = true;
          },
          [this](Facility::ItemId id) {
            util::MutexLock lock(mu_);
            clicks_.push_back(id);
            cv_.notifyAll();
          });
      returned_ = true;
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    facility_.Quit();
    if (runner_.joinable()) runner_.join();
  }
  // The clicks delivered so far, once the loop has handled everything posted
  // before: a click on the probe item goes last and is left out.
  std::vector<Facility::ItemId> settle() {
    facility_.TEST_Choose(probe_);
    util::MutexLock lock(mu_);
    const bool seen = cv_.waitFor(lock, std::chrono::seconds(10), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return !clicks_.empty() && clicks_.back() == probe_;
    });
    EXPECT_TRUE(seen);
    std::vector<Facility::ItemId> out = clicks_;
    if (seen) out.pop_back();
    clicks_.clear();
    return out;
  }

  WindowsFacility facility_;
  std::thread runner_;
  std::atomic<bool> ready_{false}, returned_{false};
  Facility::ItemId probe_ = 0;
  util::Mutex mu_;
  util::CondVar cv_;
  std::vector<Facility::ItemId> clicks_ GUARDED_BY(mu_);
};

// Where no window can be made (Wine without a display driver), Run only waits for Quit.
#define SKIP_WITHOUT_A_WINDOW()                                                                \
  if (!facility_.TEST_HasWindow()) GTEST_SKIP() << "no window can be made here (Wine without a display driver)"

using Line = WindowsFacility::TEST_MenuLine;

TEST_F(FacilityTest, TheMenuShowsShownItemsWithTheirStateAndDeliversClicks) {
  Facility::ItemId version = 0, code = 0, status = 0, trust = 0, quit = 0;
  start([&](WindowsFacility& f) {
    version = f.AddItem("Bellwick Playback Bridge 0.5.25", "http://127.0.0.1:17321/");
    f.SetItemEnabled(version, false);
    f.AddSeparator();
    code = f.AddItem("No pairing code", "");
    f.SetItemEnabled(code, false);
    status = f.AddItem("Open status page", "");
    trust = f.AddItem("Trust certificate", "");
    f.SetItemShown(trust, false);
    f.AddSeparator();
    quit = f.AddItem("Quit", "");
    probe_ = quit;
  });
  EXPECT_EQ(facility_.TEST_Menu(), (std::vector<Line>{{false, "Bellwick Playback Bridge 0.5.25", false},
                                                       {true, "", false},
                                                       {false, "No pairing code", false},
                                                       {false, "Open status page", true},
                                                       {true, "", false},
                                                       {false, "Quit", true}}));
  // Changes from another thread show in the next menu.
  facility_.SetItemTitle(code, "Pairing code 482913 \xE2\x80\x94 click to copy");
  facility_.SetItemEnabled(code, true);
  const auto menu = facility_.TEST_Menu();
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[2], (Line{false, "Pairing code 482913 \xE2\x80\x94 click to copy", true}));

  // Only enabled, shown items are delivered.
  SKIP_WITHOUT_A_WINDOW();
  for (const auto id : {version, trust, status, code, 99, 0}) facility_.TEST_Choose(id);
  EXPECT_EQ(settle(), (std::vector<Facility::ItemId>{status, code}));
}

TEST_F(FacilityTest, SeparatorsNeverLeadTrailOrRepeat) {
  start([&](WindowsFacility& f) {
    const auto hidden = f.AddItem("hidden", "");
    f.SetItemShown(hidden, false);
    f.AddSeparator();
    f.AddItem("one", "");
    f.AddSeparator();
    f.AddSeparator();
    probe_ = f.AddItem("two", "");
    f.AddSeparator();
  });
  EXPECT_EQ(facility_.TEST_Menu(),
            (std::vector<Line>{{false, "one", true}, {true, "", false}, {false, "two", true}}));
}

TEST_F(FacilityTest, QuitEndsRunFromAnyThreadAndMayRepeat) {
  start([&](WindowsFacility& f) { probe_ = f.AddItem("Quit", ""); });
  if (facility_.TEST_HasWindow()) {
    EXPECT_TRUE(settle().empty());  // the loop is running
  }
  std::thread a([&] { facility_.Quit(); });
  facility_.Quit();
  a.join();
  runner_.join();
  EXPECT_TRUE(returned_);
  facility_.Quit();
}

TEST(Facility, QuitBeforeRunMakesRunReturnAtOnce) {
  WindowsFacility f;
  f.Quit();
  bool readyCalled = false;
  f.Run([&] { readyCalled = true; }, nullptr);
  EXPECT_FALSE(readyCalled);
}

TEST_F(FacilityTest, TheIconAndTooltipReachTheNotificationArea) {
  start([&](WindowsFacility& f) {
    f.SetIcon(BridgeIcon());
    f.SetTooltip("Bellwick Bridge \xE2\x80\x94 pairing code 482913");
    probe_ = f.AddItem("Quit", "");
  });
  SKIP_WITHOUT_A_WINDOW();
  EXPECT_TRUE(settle().empty());
  if (!facility_.TEST_IconShown()) {
    GTEST_SKIP() << "no notification area here (Wine without a desktop)";
  }
  EXPECT_EQ(facility_.TEST_ShownTooltip(), "Bellwick Bridge \xE2\x80\x94 pairing code 482913");
}
#endif

}  // namespace
}  // namespace bridge::tray
