#include "tray/area.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/session_bus_linux.h"
#include "sni/watcher.h"
#include "support/session_bus_linux.h"

namespace lc::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The facility on a private session bus, with a watcher standing for the panel; the test talks to
// the item as a panel would, over a connection of its own.
class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = test::PrivateBus::Start();
    if (!bus) GTEST_SKIP() << "dbus-daemon cannot run here (scripts/setup.sh installs it)";
    Result<platform::BusPtr> c = platform::OpenSessionBus();
    ASSERT_TRUE(c) << c.error().message;
    client = std::move(*c);
  }
  void TearDown() override {
    watcher.reset();
    client.reset();
    // The facility's loop ends when its bus goes.
    bus.reset();
    if (facility.joinable()) facility.join();
  }

  // Starts the facility and waits until it called ready.
  void start() {
    std::promise<Area*> ready;
    std::future<Area*> got = ready.get_future();
    facility = std::thread([this, &ready] {
      Error e = RunArea([&ready](Area& a) { ready.set_value(&a); },
                        [this](Click c) {
                          std::lock_guard lock(mu);
                          clicks.push_back(c);
                          changed.notify_all();
                        },
                        [this](std::string_view why) {
                          std::lock_guard lock(mu);
                          unavailable.emplace_back(why);
                          changed.notify_all();
                        });
      EXPECT_THAT(e.message, HasSubstr("session bus"));
    });
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    area = got.get();
  }

  // The item's bus name and path, as the watcher has it.
  std::pair<std::string, std::string> item() {
    EXPECT_TRUE(watcher->WaitForItems(1, 10s));
    std::string i = watcher->Items().at(0);
    size_t slash = i.find('/');
    return {i.substr(0, slash), i.substr(slash)};
  }

  std::string textProperty(const char* name) {
    auto [dest, path] = item();
    platform::BusError err;
    char* value = nullptr;
    int r = sd_bus_get_property_string(client.get(), dest.c_str(), path.c_str(), "org.kde.StatusNotifierItem", name,
                                       &err.e, &value);
    std::string out = r >= 0 ? value : "<" + platform::BusFailure(name, r, err).message + ">";
    free(value);
    return out;
  }

  // The tooltip's title and the sizes of the icon's pixmaps with the first pixmap's bytes.
  std::string toolTip() {
    auto [dest, path] = item();
    platform::BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_get_property(client.get(), dest.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "ToolTip",
                                &err.e, &raw, "(sa(iiay)ss)");
    platform::MessagePtr m(raw);
    const char *icon = nullptr, *title = nullptr, *text = nullptr;
    if (r >= 0) r = sd_bus_message_enter_container(raw, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_read(raw, "s", &icon);
    if (r >= 0) r = sd_bus_message_skip(raw, "a(iiay)");
    if (r >= 0) r = sd_bus_message_read(raw, "ss", &title, &text);
    return r >= 0 ? title : "<no tooltip>";
  }
  std::vector<std::pair<int, std::vector<uint8_t>>> pixmaps() {
    auto [dest, path] = item();
    platform::BusError err;
    sd_bus_message* raw = nullptr;
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    int r = sd_bus_get_property(client.get(), dest.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "IconPixmap",
                                &err.e, &raw, "a(iiay)");
    platform::MessagePtr m(raw);
    if (r < 0 || sd_bus_message_enter_container(raw, 'a', "(iiay)") < 0) return out;
    while (sd_bus_message_enter_container(raw, 'r', "iiay") > 0) {
      int32_t w = 0, h = 0;
      const void* data = nullptr;
      size_t size = 0;
      if (sd_bus_message_read(raw, "ii", &w, &h) < 0 || sd_bus_message_read_array(raw, 'y', &data, &size) < 0) break;
      EXPECT_EQ(w, h);
      EXPECT_EQ(size, size_t(w) * size_t(h) * 4);
      out.emplace_back(
          w, std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size));
      sd_bus_message_exit_container(raw);
    }
    return out;
  }

  // The menu as a panel reads it: one line per entry, "label" (with " (disabled)") or "-".
  std::vector<std::string> menu() {
    auto [dest, path] = item();
    platform::BusError err;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(client.get(), dest.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &err.e,
                               &raw, "iias", 0, -1, 0);
    platform::MessagePtr m(raw);
    std::vector<std::string> out;
    uint32_t revision = 0;
    int32_t id = 0;
    if (r < 0) return {"<" + platform::BusFailure("GetLayout", r, err).message + ">"};
    sd_bus_message_read(raw, "u", &revision);
    sd_bus_message_enter_container(raw, 'r', "ia{sv}av");
    sd_bus_message_read(raw, "i", &id);
    sd_bus_message_skip(raw, "a{sv}");
    sd_bus_message_enter_container(raw, 'a', "v");
    while (sd_bus_message_enter_container(raw, 'v', "(ia{sv}av)") > 0) {
      sd_bus_message_enter_container(raw, 'r', "ia{sv}av");
      sd_bus_message_read(raw, "i", &id);
      std::map<std::string, std::string> props;
      sd_bus_message_enter_container(raw, 'a', "{sv}");
      while (sd_bus_message_enter_container(raw, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(raw, "s", &name);
        const char* contents = nullptr;
        sd_bus_message_peek_type(raw, nullptr, &contents);
        if (std::string_view(contents) == "s") {
          const char* v = nullptr;
          sd_bus_message_read(raw, "v", "s", &v);
          props[name] = v;
        } else if (std::string_view(contents) == "b") {
          int v = 0;
          sd_bus_message_read(raw, "v", "b", &v);
          props[name] = v ? "true" : "false";
        } else {
          sd_bus_message_skip(raw, "v");
        }
        sd_bus_message_exit_container(raw);
      }
      sd_bus_message_exit_container(raw);
      sd_bus_message_skip(raw, "av");
      sd_bus_message_exit_container(raw);
      sd_bus_message_exit_container(raw);
      if (props["type"] == "separator") {
        out.push_back("-");
      } else {
        out.push_back(props["label"] + (props["enabled"] == "false" ? " (disabled)" : ""));
      }
    }
    return out;
  }

  void menuClick(int32_t id) {
    auto [dest, path] = item();
    platform::BusError err;
    int r = sd_bus_call_method(client.get(), dest.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &err.e,
                               nullptr, "isvu", id, "clicked", "i", 0, uint32_t(0));
    EXPECT_GE(r, 0) << platform::BusFailure("Event", r, err).message;
  }

  // Waits until the condition holds, looking whenever the facility reports something.
  template <class F>
  bool waitFor(F cond) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, cond);
  }
  // Polls a property until it reads want.
  template <class F>
  bool eventually(F read, const std::string& want) {
    for (int i = 0; i < 200; i++) {
      if (read() == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::unique_ptr<test::PrivateBus> bus;
  platform::BusPtr client;
  std::unique_ptr<test::Watcher> watcher;
  std::thread facility;
  Area* area = nullptr;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Click> clicks;             // guarded by mu
  std::vector<std::string> unavailable;  // guarded by mu
};

TEST_F(TrayIcon, RegistersWithItsMenuAndFollowsTheTray) {
  auto w = test::Watcher::Start(true);
  ASSERT_TRUE(w) << w.error().message;
  watcher = std::move(*w);
  start();
  auto [dest, path] = item();
  EXPECT_THAT(dest, StartsWith("org.kde.StatusNotifierItem-"));
  EXPECT_EQ(path, "/StatusNotifierItem");
  EXPECT_EQ(textProperty("Title"), "Lanecaster");
  EXPECT_EQ(textProperty("Status"), "Active");
  EXPECT_THAT(menu(),
              ElementsAre("Lanecaster (disabled)", "-", "Open Lanecaster", "Start routing", "-", "Quit Lanecaster"));
  auto off = pixmaps();
  ASSERT_EQ(off.size(), 6u);
  EXPECT_EQ(off[0].first, 16);
  EXPECT_EQ(off[5].first, 48);

  // What the tray's logic writes reaches the panel.
  area->SetIcon(true);
  area->SetTooltip("Lanecaster · running  ↓ 10.0 Mbit/s  ↑ 0 kbit/s");
  area->SetTitle(Item::Status, "Lanecaster · running");
  area->SetTitle(Item::Toggle, "Stopping…");
  area->SetEnabled(Item::Toggle, false);
  EXPECT_TRUE(eventually([this] { return toolTip(); }, "Lanecaster · running  ↓ 10.0 Mbit/s  ↑ 0 kbit/s"));
  EXPECT_THAT(menu(), ElementsAre("Lanecaster · running (disabled)", "-", "Open Lanecaster", "Stopping… (disabled)",
                                  "-", "Quit Lanecaster"));
  auto on = pixmaps();
  ASSERT_EQ(on.size(), off.size());
  EXPECT_NE(on[3].second, off[3].second) << "the routing-on icon differs from the off one";

  // A left click and the menu's clicks come back as clicks.
  auto [d, p] = item();
  platform::BusError err;
  ASSERT_GE(sd_bus_call_method(client.get(), d.c_str(), p.c_str(), "org.kde.StatusNotifierItem", "Activate", &err.e,
                               nullptr, "ii", 10, 10),
            0);
  menuClick(3);
  menuClick(4);
  menuClick(1);  // the status line: nothing
  menuClick(6);
  EXPECT_TRUE(waitFor([this] { return clicks.size() >= 4; }));
  std::lock_guard lock(mu);
  EXPECT_THAT(clicks, ElementsAre(Click::Icon, Click::Open, Click::Toggle, Click::Quit));
  EXPECT_TRUE(unavailable.empty());
}

TEST_F(TrayIcon, RegistersAgainWhenThePanelRestarts) {
  auto w = test::Watcher::Start(true);
  ASSERT_TRUE(w) << w.error().message;
  watcher = std::move(*w);
  start();
  ASSERT_TRUE(watcher->WaitForItems(1, 10s));
  watcher.reset();
  w = test::Watcher::Start(true);
  ASSERT_TRUE(w) << w.error().message;
  watcher = std::move(*w);
  EXPECT_TRUE(watcher->WaitForItems(1, 10s));
  std::lock_guard lock(mu);
  EXPECT_THAT(unavailable, ElementsAre());
}

TEST_F(TrayIcon, SaysSoWithoutAPanel) {
  struct Case {
    std::string_view name;
    bool watcher;
    std::string_view why;
  };
  const Case cases[] = {{"no watcher", false, "no StatusNotifierWatcher"},
                        {"a watcher without a host", true, "no panel on the desktop shows tray icons"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.watcher) {
      auto w = test::Watcher::Start(false);
      ASSERT_TRUE(w) << w.error().message;
      watcher = std::move(*w);
    }
    start();
    EXPECT_TRUE(waitFor([this] { return !unavailable.empty(); }));
    {
      std::lock_guard lock(mu);
      EXPECT_THAT(unavailable.at(0), HasSubstr(c.why));
      unavailable.clear();
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace lc::tray
