// The tray menu against a fake facility: the items it builds, the pairing item
// following the waiting code, copy and trust messages and their lifetimes, the
// other items' callbacks, and the loop ending on Quit.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "util/clock.h"
#include "util/mutex.h"

namespace bridge::tray {
namespace {

using namespace std::chrono_literals;

// Records what the menu does to the tray. Run calls onReady on the calling thread
// and then waits for Quit; clicks are sent with click() from the test.
class FakeFacility final : public Facility {
 public:
  // An item starts enabled and shown. titleWrites counts SetItemTitle calls and leaves out the
  // title given to AddItem, so a test can tell a redundant write from none.
  struct Item {
    std::string title, tooltip;
    bool enabled = true, shown = true, separator = false;
    int titleWrites = 0;
  };

  void Run(std::function<void()> onReady, std::function<void(ItemId)> onClick) override {
    {
      // The handler is stored before onReady, and the lock is dropped in between: building the
      // menu calls AddItem and the setters on this same thread, and each of them takes mu_.
      util::MutexLock lock(mu_);
      onClick_ = std::move(onClick);
    }
    onReady();
    util::MutexLock lock(mu_);
    // Set after onReady has returned, so whoever sees running_ true also sees a fully built menu
    // and a stored click handler.
    running_ = true;
    cv_.notifyAll();
    // Waiting on a count means that a Quit which arrives before this point is not lost: the
    // predicate already holds and the wait returns at once. The count is not reset, so use a new
    // fake for another loop.
    cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return quit_ > 0; });
    running_ = false;
  }
  void Quit() override {
    util::MutexLock lock(mu_);
    ++quit_;
    cv_.notifyAll();
  }
  void SetIcon(std::span<const std::byte> ico) override {
    util::MutexLock lock(mu_);
    iconBytes_ = ico.size();
  }
  void SetTooltip(const std::string& text) override {
    util::MutexLock lock(mu_);
    tooltip_ = text;
    ++tooltipWrites_;
  }
  ItemId AddItem(const std::string& title, const std::string& tooltip) override {
    util::MutexLock lock(mu_);
    items_.push_back(Item{title, tooltip});
    // An id is the item's index in items_. Separators take an index too, although AddSeparator
    // returns no id, so they shift the ids of the items after them.
    return static_cast<ItemId>(items_.size() - 1);
  }
  void AddSeparator() override {
    util::MutexLock lock(mu_);
    Item sep;
    sep.separator = true;
    items_.push_back(sep);
  }
  void SetItemTitle(ItemId item, const std::string& title) override {
    util::MutexLock lock(mu_);
    // at() throws std::out_of_range for an id that was not handed out, which fails the test
    // instead of touching other memory.
    items_.at(static_cast<std::size_t>(item)).title = title;
    ++items_.at(static_cast<std::size_t>(item)).titleWrites;
  }
  void SetItemEnabled(ItemId item, bool enabled) override {
    util::MutexLock lock(mu_);
    items_.at(static_cast<std::size_t>(item)).enabled = enabled;
  }
  void SetItemShown(ItemId item, bool shown) override {
    util::MutexLock lock(mu_);
    items_.at(static_cast<std::size_t>(item)).shown = shown;
  }

  // A click as the system sends it (only enabled items are clickable).
  void click(ItemId item) {
    // The handler is copied under the lock and called after its release, because it may call back
    // into methods that take mu_. Clicking an enabled item needs Run to have stored a handler
    // first; an empty std::function would throw std::bad_function_call.
    std::function<void(ItemId)> f;
    {
      util::MutexLock lock(mu_);
      if (!items_.at(static_cast<std::size_t>(item)).enabled) return;
      f = onClick_;
    }
    f(item);
  }
  // Call this before anything asks the loop to quit, since running_ turns false again when the
  // loop ends and the wait has no timeout.
  void waitRunning() {
    util::MutexLock lock(mu_);
    cv_.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_; });
  }
  // Returns a snapshot, so a test has to fetch the item again after a Refresh to see new values.
  Item item(ItemId id) const {
    util::MutexLock lock(mu_);
    return items_.at(static_cast<std::size_t>(id));
  }
  std::vector<Item> items() const {
    util::MutexLock lock(mu_);
    return items_;
  }
  std::string tooltip() const {
    util::MutexLock lock(mu_);
    return tooltip_;
  }
  int tooltipWrites() const {
    util::MutexLock lock(mu_);
    return tooltipWrites_;
  }
  int quits() const {
    util::MutexLock lock(mu_);
    return quit_;
  }
  std::size_t iconBytes() const {
    util::MutexLock lock(mu_);
    return iconBytes_;
  }

 private:
  // Guards all the state below, which the loop's threads write while the test thread reads. It is
  // mutable so that the const getters can lock it.
  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::vector<Item> items_ GUARDED_BY(mu_);
  std::string tooltip_ GUARDED_BY(mu_);
  int tooltipWrites_ GUARDED_BY(mu_) = 0;
  int quit_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  std::size_t iconBytes_ GUARDED_BY(mu_) = 0;
  std::function<void(ItemId)> onClick_ GUARDED_BY(mu_);
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    actions.Version = "0.5.25";
    actions.StatusURL = "http://127.0.0.1:17321/";
    // Reads the fixture's code at each call, so a test changes the waiting code by assigning to
    // it. The second value says whether the code is usable.
    actions.PendingPIN = [this] { return std::make_pair(code, true); };
    actions.CopyToClipboard = [this](const std::string& text) -> util::Status {
      // The text is recorded before the busy check, so copied shows failed attempts as well.
      copied.push_back(text);
      if (clipboardBusy) return util::fail("another program is using the clipboard");
      return {};
    };
  }
  // Builds without starting the loop, so tests drive the menu through Refresh and Click
  // themselves. A second call destroys the previous Menu, leaving earlier references dangling, and
  // appends another set of items to the same fake. Ids must then come from the new Menu, not from
  // fixed numbers.
  Menu& build() {
    menu = std::make_unique<Menu>(fake, actions, clock);
    menu->Build();
    return *menu;
  }

  FakeFacility fake;
  Actions actions;
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::string code;
  bool clipboardBusy = false;
  std::vector<std::string> copied;
  // Declared last so that it is destroyed first, while the fake, the actions and the clock still
  // exist.
  std::unique_ptr<Menu> menu;
};

TEST_F(TrayTest, BuildsTheMenu) {
  build();
  const auto items = fake.items();
  ASSERT_EQ(items.size(), 8u);
  struct Want {
    std::string title, tooltip;
    bool enabled, shown, separator;
  };
  const std::vector<Want> want = {
      {"Bellwick Playback Bridge 0.5.25", "http://127.0.0.1:17321/", false, true, false},
      {"", "", true, true, true},
      {"No pairing code \xE2\x80\x94 start one in Bellwick Settings",
       "In Bellwick go to Settings \xE2\x86\x92 Playback Bridge \xE2\x86\x92 Connect, then read the code here", false,
       true, false},
      {"Open status page", "Open the Bridge status & pairing page", true, true, false},
      {"Trust certificate for Safari", "Let Safari accept this Bridge. macOS will ask for your password.", true,
       false, false},
      {"", "", true, true, true},
      {"Unpair all browsers", "Revoke every paired Bellwick browser", true, true, false},
      {"Quit", "Stop the Playback Bridge", true, true, false},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].separator, want[i].separator) << i;
    // For a separator the flag is all that matters; the remaining fields of its row are
    // placeholders.
    if (want[i].separator) continue;
    EXPECT_EQ(items[i].title, want[i].title) << i;
    EXPECT_EQ(items[i].tooltip, want[i].tooltip) << i;
    EXPECT_EQ(items[i].enabled, want[i].enabled) << i;
    EXPECT_EQ(items[i].shown, want[i].shown) << i;
  }
  EXPECT_EQ(fake.tooltip(), "Bellwick Playback Bridge 0.5.25");
  EXPECT_GT(fake.iconBytes(), 0u);
}

TEST_F(TrayTest, PairingItemFollowsTheCode) {
  Menu& m = build();
  fake.click(m.PairingItem());  // disabled: nothing happens
  EXPECT_TRUE(copied.empty());

  code = "123456";
  m.Refresh();
  auto item = fake.item(m.PairingItem());
  EXPECT_TRUE(item.enabled);
  EXPECT_EQ(item.title, "Pairing code 123456 \xE2\x80\x94 click to copy");
  EXPECT_EQ(fake.tooltip(), "Bellwick Bridge \xE2\x80\x94 pairing code 123456");

  // Unchanged titles and tooltips are not written again.
  const int titleWrites = item.titleWrites;
  const int tooltipWrites = fake.tooltipWrites();
  m.Refresh();
  m.Refresh();
  EXPECT_EQ(fake.item(m.PairingItem()).titleWrites, titleWrites);
  EXPECT_EQ(fake.tooltipWrites(), tooltipWrites);

  code.clear();
  m.Refresh();
  item = fake.item(m.PairingItem());
  EXPECT_FALSE(item.enabled);
  EXPECT_EQ(item.title, kNoCodeTitle);
  EXPECT_EQ(fake.tooltip(), "Bellwick Playback Bridge 0.5.25");
}

TEST_F(TrayTest, CopyMessagesLastThreeSeconds) {
  struct Case {
    bool busy;
    std::string message;
  };
  for (const Case& c : {Case{false, "Copied 654321 to the clipboard"},
                        Case{true, "Couldn't copy \xE2\x80\x94 the code is 654321"}}) {
    code = "654321";
    clipboardBusy = c.busy;
    Menu& m = build();
    // Goes to the menu directly, because no loop has given the fake a handler. The new title is
    // expected at once, without a Refresh in between.
    ASSERT_TRUE(m.Click(m.PairingItem()));
    EXPECT_EQ(copied.back(), "654321");
    EXPECT_EQ(fake.item(m.PairingItem()).title, c.message);
    clock->advance(2900ms);
    m.Refresh();
    EXPECT_EQ(fake.item(m.PairingItem()).title, c.message);
    // 2900 ms plus 100 ms is exactly 3000 ms, so the message must already be gone at the limit,
    // not just after it.
    clock->advance(100ms);
    m.Refresh();
    EXPECT_EQ(fake.item(m.PairingItem()).title, "Pairing code 654321 \xE2\x80\x94 click to copy");
  }
  // A code that is not usable is not copied.
  actions.PendingPIN = [] { return std::make_pair(std::string("111111"), false); };
  // Drops the entries left by the two cases above, so that the emptiness check covers this click
  // alone.
  copied.clear();
  Menu& m = build();
  m.Click(m.PairingItem());
  EXPECT_TRUE(copied.empty());
}

TEST_F(TrayTest, TrustItem) {
  // The callbacks capture these locals by reference, so assigning to them later changes what the
  // menu is told.
  bool offer = false;
  int trusts = 0;
  util::Status answer;
  actions.TrustState = [&] { return offer; };
  actions.OnTrustCA = [&] {
    ++trusts;
    return answer;
  };
  Menu& m = build();
  m.Refresh();
  EXPECT_FALSE(fake.item(m.TrustItem()).shown) << "not offered";

  offer = true;
  m.Refresh();
  EXPECT_TRUE(fake.item(m.TrustItem()).shown);
  m.Click(m.TrustItem());
  EXPECT_EQ(trusts, 1);
  EXPECT_EQ(fake.item(m.TrustItem()).title, "Trusted \xE2\x80\x94 now quit Safari (Cmd-Q) and reopen it");
  offer = false;  // trusted now: no longer offered, but the message stays its 8 s
  clock->advance(7900ms);
  m.Refresh();
  EXPECT_TRUE(fake.item(m.TrustItem()).shown);
  EXPECT_EQ(fake.item(m.TrustItem()).title, "Trusted \xE2\x80\x94 now quit Safari (Cmd-Q) and reopen it");
  // Reaches exactly 8000 ms. With the message over, the item follows TrustState again, and that is
  // now false.
  clock->advance(100ms);
  m.Refresh();
  EXPECT_FALSE(fake.item(m.TrustItem()).shown);

  // In the failure case the offer stays true, so after the 8 s the item returns to its normal
  // title instead of being hidden.
  offer = true;
  answer = util::fail("tlsca: no");
  m.Refresh();
  m.Click(m.TrustItem());
  EXPECT_EQ(fake.item(m.TrustItem()).title, "Couldn't trust it \xE2\x80\x94 see the status page");
  clock->advance(8s);
  m.Refresh();
  EXPECT_EQ(fake.item(m.TrustItem()).title, kTrustTitle);

  // Without OnTrustCA the item is never shown, whatever TrustState says.
  actions.OnTrustCA = nullptr;
  Menu& bare = build();
  bare.Refresh();
  EXPECT_FALSE(fake.item(bare.TrustItem()).shown);
}

TEST_F(TrayTest, LoopRunsCallbacksAndEndsOnQuit) {
  std::atomic<int> opened{0}, unpaired{0}, quits{0};
  actions.OnOpenStatus = [&] { ++opened; };
  actions.OnUnpairAll = [&] { ++unpaired; };
  actions.OnQuit = [&] { ++quits; };
  // Set before the thread starts, because the refreshing loop reads code through PendingPIN
  // without a lock.
  code = "222333";
  std::jthread runner([&] { tray::Run(fake, actions, clock, 5ms); });
  // Without this wait the item lookups below could run before the menu exists, and at(2) would
  // throw.
  fake.waitRunning();
  // The ticker refreshes on its own: the waiting code shows up without a click.
  for (int i = 0; i < 2000 && fake.item(2).title != "Pairing code 222333 \xE2\x80\x94 click to copy"; ++i) {
    // Real time passes here, since the ticker's 5 ms interval runs on its own thread. The loop
    // gives up after 2000 tries of at least 1 ms each, and the check after it then reports the
    // title found.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fake.item(2).title, "Pairing code 222333 \xE2\x80\x94 click to copy");
  // Fixed ids work because the menu was built once on a fresh fake. The separators hold 1 and 5,
  // so status is 3, unpair is 6 and quit is 7.
  fake.click(3);  // status
  fake.click(6);  // unpair
  fake.click(7);  // quit
  // Returns once tray::Run has ended, which shows that the quit click stops the loop. The counts
  // are read after that, when no callback can still be running on that thread.
  runner.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(unpaired.load(), 1);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(fake.quits(), 1);
}

}  // namespace
}  // namespace bridge::tray
