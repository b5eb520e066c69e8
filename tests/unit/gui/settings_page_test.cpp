#include "gui/settings_page.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace lc::gui {
namespace {

View twoAdapters() {
  View v;
  v.Adapters = {{.Name = "WiFi", .Present = true}, {.Name = "Ethernet", .Present = true}};
  v.AdapterLimits = {{"wifi", {10, 0}}};
  return v;
}

TEST(AdapterLimits, PairsArePrefilledAndNeverDropped) {
  SettingsPanel s;
  View v = twoAdapters();
  AdapterLimitPairs(s, v);
  ASSERT_EQ(s.adNames, (std::vector<std::string>{"WiFi", "Ethernet"}));
  EXPECT_EQ(s.adLimits["WiFi"].down.text, "10");  // the file's entry, found ignoring case
  EXPECT_EQ(s.adLimits["Ethernet"].down.text, "");
  v.Adapters.erase(v.Adapters.begin());
  v.Adapters.push_back({.Name = "Phone", .Present = true});
  AdapterLimitPairs(s, v);
  EXPECT_EQ(s.adNames, (std::vector<std::string>{"WiFi", "Ethernet", "Phone"}));
}

TEST(AdapterLimits, ApplyWritesEveryPairOrNothing) {
  SettingsPanel s;
  AdapterLimitPairs(s, twoAdapters());
  std::vector<policy::SpeedTable> written;
  auto set = [&](const policy::SpeedTable& t) {
    written.push_back(t);
    return Error{};
  };

  // One download limit on Ethernet; WiFi's boxes cleared: a pair of zeros, which removes its limit.
  s.adLimits["WiFi"].down.text.clear();
  s.adLimits["Ethernet"].down.text = "2.5";
  EXPECT_EQ(ApplyAdapterLimits(s, false, set), "Speed limits saved.");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (policy::SpeedTable{{"Ethernet", {2.5, 0}}, {"WiFi", {0, 0}}}));

  // A lone dot: the adapter, the direction and the reason; nothing written.
  s.adLimits["WiFi"].up.text = ".";
  EXPECT_EQ(ApplyAdapterLimits(s, false, set), "");
  EXPECT_EQ(s.adErr.rfind("WiFi, upload: ", 0), 0u) << s.adErr;
  EXPECT_EQ(written.size(), 1u);

  s.adLimits["WiFi"].up.text = "1";
  EXPECT_EQ(ApplyAdapterLimits(s, true, set), "Demo mode: nothing was saved.");
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(ApplyAdapterLimits(s, false, [](const policy::SpeedTable&) { return MakeError("disk full"); }), "");
  EXPECT_EQ(s.adErr, "Could not save: disk full");
}

TEST(UpdateStatus, Lines) {
  update::Info i;
  EXPECT_EQ(UpdateStatus(i), "Not checked yet.");
  i.Checked = FromLocal(2026, 3, 2, 9, 5);
  EXPECT_EQ(UpdateStatus(i), "You have the latest version (checked 09:05).");
  i.Version = "1.3.0";
  EXPECT_EQ(UpdateStatus(i), "Downloading version 1.3.0\u2026");
  i.Downloaded = true;
  EXPECT_EQ(UpdateStatus(i), "Version 1.3.0 is ready to install.");
  i.Err = "signature mismatch";
  EXPECT_EQ(UpdateStatus(i), "Could not check: signature mismatch");
}

}  // namespace
}  // namespace lc::gui
