#include "gui/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "gui/model.h"
#include "support/temp_dir.h"

namespace lc::gui {
namespace {

using ::testing::ElementsAre;

TEST(NormalizeProgram, Table) {
  // A fake shortcut reader: targets by shortcut path; anything else cannot be read.
  ShortcutReader read = [](const std::string& path) -> Result<std::string> {
    if (path == R"(C:\Desk\Brave.lnk)") return std::string(R"(C:\Apps\Brave\brave.EXE)");
    if (path == R"(C:\Desk\News.LNK)") return std::string("https://example.com/news.html");
    if (path == R"(C:\Desk\Store.lnk)") return std::string("  ");
    return Fail(MakeError("cannot open"));
  };
  struct Case {
    std::string in, out, err;
  };
  const Case cases[] = {
      {"Discord", "Discord.exe", ""},
      {"  \"brave.exe\"  ", "brave.exe", ""},
      {R"(C:\Apps\tool.exe)", R"(C:\Apps\tool.exe)", ""},
      {"/opt/app/tool.EXE", "/opt/app/tool.EXE", ""},
      {R"(C:\Apps\tool)", "", "tool is not a program (.exe)."},
      {"notes.txt", "", "notes.txt is not a program (.exe)."},
      {R"(C:\v1.2\run)", "", "run is not a program (.exe)."},
      {R"(C:\Desk\Brave.lnk)", R"(C:\Apps\Brave\brave.EXE)", ""},
      {R"(C:\Desk\News.LNK)", "",
       "The shortcut points to news.html, which is not a program (.exe). Store apps and web links cannot be "
       "matched."},
      {R"(C:\Desk\Store.lnk)", "", "Could not read the shortcut Store.lnk. Choose the program's .exe instead."},
      {R"(C:\Desk\Gone.lnk)", "", "Could not read the shortcut Gone.lnk. Choose the program's .exe instead."},
      {" \"\" ", "", "Type the program's name, such as brave.exe, or choose it with Browse."},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeProgram(c.in, read);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

TEST(EditorFields, AmountsAndSpeeds) {
  EXPECT_EQ(*ParseAmount(" ", "data cap"), 0);
  EXPECT_EQ(*ParseAmount("2.5", "data cap"), 2.5);
  for (std::string_view bad : {".", "1.2.3", "-1", "1e3"}) {
    Result<double> r = ParseAmount(bad, "data cap");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "The data cap must be a number, such as 5 or 2.5.");
  }
  CapFields f = NewCapFields({20, 0});
  EXPECT_EQ(f.down.text, "20");
  EXPECT_EQ(f.up.text, "");
  f.up.text = ".";
  Result<links::Speed> s = ReadSpeed(f, "Speed limit on WiFi");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, ::testing::StartsWith("Speed limit on WiFi, upload: "));
}

AdapterRow adapter(std::string name, std::string kind = "internet", bool present = true) {
  return {.Name = std::move(name), .Present = present, .Kind = std::move(kind)};
}

TEST(EditorChoices, AdaptersLabelsAndSuggestions) {
  View v;
  v.Adapters = {adapter("WiFi"), adapter("wifi"), adapter("Office VPN", "virtual/VPN"),
                adapter("Gone", "internet", false), adapter("LAN", "local network")};
  EXPECT_THAT(AdapterNames(v, {"Phone", "WIFI", ""}), ElementsAre("WiFi", "Office VPN", "LAN", "Phone"));
  EXPECT_EQ(LabelFor(v, "office vpn"), "office vpn  (VPN)");
  EXPECT_EQ(LabelFor(v, "LAN"), "LAN  (local network only)");
  EXPECT_EQ(LabelFor(v, "Phone"), "Phone");

  EXPECT_EQ(FailChoice({}), "none");
  EXPECT_EQ(FailChoice({"Default"}), "default");
  EXPECT_EQ(FailChoice({"default", "WiFi"}), "list");

  for (int i = 0; i < 10; ++i) {
    v.Others.push_back(
        {.Key = "k" + std::to_string(i), .Name = "p" + std::to_string(9 - i) + ".exe", .Exe = "/x", .Running = true});
  }
  v.Others.push_back({.Name = "a-stopped.exe", .Exe = "/x"});
  v.Others.push_back({.Name = "a-nopath.exe", .Running = true});
  v.Others.push_back({.Name = "p0.exe", .Exe = "/y", .Running = true});
  EXPECT_THAT(Suggestions(v),
              ElementsAre("p0.exe", "p1.exe", "p2.exe", "p3.exe", "p4.exe", "p5.exe", "p6.exe", "p7.exe"));
}

// A model over a rules file in a temporary folder, so that saves go through the real writer.
class SaveRuleTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  const std::string rulesPath = PathToUtf8(tmp.path() / "rules.json");
  std::vector<AdapterRow> adapters = {adapter("WiFi"), adapter("Ethernet")};
  std::unique_ptr<Model> model;
  std::vector<std::pair<std::string, std::string>> remembered;

  void load(std::string_view text) {
    ASSERT_FALSE(WriteFileAtomic(PathFromUtf8(rulesPath), text));
    ModelOptions o;
    o.discover = [this] { return adapters; };
    o.procs = [] { return std::vector<std::string>{}; };
    o.usagePath = PathToUtf8(tmp.path() / "usage.json");
    model = std::make_unique<Model>(PathToUtf8(tmp.path() / "state"), rulesPath, nullptr, false, o);
    model->Refresh();
  }
  std::shared_ptr<const View> view() { return model->Latest(); }
  std::string key(std::string_view name) {
    for (const AppRow& r : view()->Apps) {
      if (r.Name == name) return r.Key;
    }
    return "";
  }
  SaveOutcome save(Editor& e, bool remove = false) {
    SaveHooks h{.save = [this](std::vector<policy::Rule> r) { return model->SaveRules(std::move(r)); },
                .remember = [this](std::string_view k,
                                   std::string_view p) { remembered.emplace_back(std::string(k), std::string(p)); }};
    return SaveRule(e, *view(), remove, h);
  }
  std::vector<policy::Rule> onDisk() { return *policy::LoadRules(rulesPath); }
};

constexpr std::string_view TwoRules = R"({
  "default_adapter": "WiFi",
  "rules": [
    {"exe": "brave.exe", "adapter": "Ethernet", "failover": ["default"], "adapter_limits_mbit": {"WiFi": {"down": 5}}},
    {"exe": "C:\\Games\\game.exe", "name": "Game", "disabled": true, "adapter": "merge", "dns": ["9.9.9.9", "149.112.112.112"]}
  ]
})";

TEST_F(SaveRuleTest, OpensAnExistingRule) {
  load(TwoRules);
  Editor e = OpenEditor(*view(), key("brave.exe"), nullptr);
  EXPECT_TRUE(e.hadRule);
  EXPECT_EQ(e.mode, "pin");
  EXPECT_EQ(e.pin, "Ethernet");
  EXPECT_EQ(e.fail, "default");
  EXPECT_TRUE(e.backup["WiFi"]);  // "default" stands for WiFi
  EXPECT_FALSE(e.exact);
  Editor g = OpenEditor(*view(), key("game.exe"), nullptr);
  EXPECT_EQ(g.mode, "auto");
  EXPECT_EQ(g.dns, "quad9");
  EXPECT_TRUE(g.exact);
}

TEST_F(SaveRuleTest, AddingReplacesTheRuleOfTheSameProgramIgnoringCase) {
  load(TwoRules);
  Editor e = OpenEditor(*view(), "", nullptr);
  e.program.text = R"("D:\Tools\BRAVE.exe")";
  e.pickedPath = R"(D:\Tools\BRAVE.exe)";
  e.mode = "balance";
  e.pool["WiFi"] = e.pool["Ethernet"] = true;
  e.dns = "custom";
  e.dnsCustom.text = "1.1.1.1;  9.9.9.9";
  SaveOutcome out = save(e);
  EXPECT_EQ(e.err, "");
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.toast, "Saved. New connections follow it; open ones finish where they are. Routing is not on yet.");
  std::vector<policy::Rule> rules = onDisk();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Exe, "BRAVE.exe");  // the file name only while "Only this exact file" is off
  EXPECT_THAT(rules[0].Balance, ElementsAre("WiFi", "Ethernet"));
  EXPECT_THAT(rules[0].DNS, ElementsAre("1.1.1.1", "9.9.9.9"));
  EXPECT_THAT(remembered, ElementsAre(std::pair<std::string, std::string>("brave.exe", R"(D:\Tools\BRAVE.exe)")));
}

TEST_F(SaveRuleTest, EditingKeepsUnshownCapsAndDropsNameAndDisabled) {
  load(TwoRules);
  Editor e = OpenEditor(*view(), key("brave.exe"), nullptr);
  e.limDown.text = "20";
  e.capGB.text = "3";
  e.capPer = "day";
  EXPECT_TRUE(save(e).closed);
  Editor g = OpenEditor(*view(), key("game.exe"), nullptr);
  EXPECT_TRUE(save(g).closed);
  std::vector<policy::Rule> rules = onDisk();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].LimitDown, 20);
  EXPECT_EQ(rules[0].CapGB, 3);
  EXPECT_EQ(rules[0].CapPer, "day");
  EXPECT_EQ(rules[0].AdapterLimits.at("WiFi"), (links::Speed{5, 0}));
  EXPECT_EQ(rules[1].Exe, R"(C:\Games\game.exe)");
  EXPECT_FALSE(rules[1].Disabled);
  EXPECT_EQ(rules[1].Name, "");

  // Once the section shows, its pairs are what is saved: clearing WiFi's pair drops its cap.
  Editor h = OpenEditor(*view(), key("brave.exe"), nullptr);
  BuildAdapterCaps(h, *view());
  EXPECT_THAT(h.adNames, ElementsAre("WiFi", "Ethernet"));
  EXPECT_EQ(h.adLimits["WiFi"].down.text, "5");
  h.adLimits["WiFi"].down.text.clear();
  h.adLimits["Ethernet"].up.text = "2";
  ASSERT_TRUE(save(h).closed) << h.err;
  EXPECT_EQ(onDisk()[0].AdapterLimits, (policy::SpeedTable{{"Ethernet", {0, 2}}}));
}

TEST_F(SaveRuleTest, RefusalsKeepThePanelOpenAndTheFileUnchanged) {
  load(R"({"rules": [{"exe": "brave.exe", "adapter": "merge"}]})");
  const std::string before = *ReadFile(PathFromUtf8(rulesPath));
  struct Case {
    std::string name;
    std::function<void(Editor&)> set;
    std::string err;
  };
  const Case cases[] = {
      {"one pool adapter",
       [](Editor& e) {
         e.mode = "balance";
         e.pool["WiFi"] = true;
       },
       "Tick at least two adapters, or choose \u201cOne adapter\u201d."},
      {"no default",
       [](Editor& e) {
         e.mode = "pin";
         e.pin = "WiFi";
         e.fail = "default";
       },
       "There is no default adapter yet, because none of your adapters is up. Click \u201cMake default\u201d on an "
       "adapter card, or choose another fallback."},
      {"no pin",
       [](Editor& e) {
         e.mode = "pin";
         e.pin.clear();
       },
       "Pick the adapter this app should use."},
      {"dns separators only",
       [](Editor& e) {
         e.dns = "custom";
         e.dnsCustom.text = " ;, ";
       },
       "Type the DNS server address, such as 1.1.1.1, or choose another option."},
      {"bad dns address",
       [](Editor& e) {
         e.dns = "custom";
         e.dnsCustom.text = "1.1.1.999";
       },
       ""},
      {"bad amount", [](Editor& e) { e.limUp.text = "1..2"; }, "The upload limit must be a number, such as 5 or 2.5."},
      {"bad per-adapter cap",
       [this](Editor& e) {
         BuildAdapterCaps(e, *view());
         e.adLimits["Ethernet"].down.text = ".";
       },
       ""},
  };
  for (const Case& c : cases) {
    Editor e = OpenEditor(*view(), key("brave.exe"), nullptr);
    // With no explicit default the view's Default is the automatic choice; the message needs none at all.
    View v = *view();
    v.Default.clear();
    c.set(e);
    SaveHooks h{.save = [this](std::vector<policy::Rule> r) { return model->SaveRules(std::move(r)); }};
    SaveOutcome out = SaveRule(e, v, false, h);
    EXPECT_FALSE(out.closed) << c.name;
    if (c.err.empty()) {
      EXPECT_NE(e.err, "") << c.name;
    } else {
      EXPECT_EQ(e.err, c.err) << c.name;
    }
    EXPECT_EQ(*ReadFile(PathFromUtf8(rulesPath)), before) << c.name;
  }
  EXPECT_EQ(view()->Rules->size(), 1u);
}

TEST_F(SaveRuleTest, RemoveAndDemo) {
  load(TwoRules);
  // A row without a rule: the panel closes, nothing is written.
  Editor none = OpenEditor(*view(), "/usr/bin/other", nullptr);
  SaveOutcome out = save(none, true);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.toast, "");
  EXPECT_EQ(onDisk().size(), 2u);

  Editor demo = OpenEditor(*view(), key("brave.exe"), nullptr);
  out = SaveRule(demo, *view(), true, SaveHooks{.demo = true});
  EXPECT_EQ(out.toast, "Demo mode: nothing was saved.");
  EXPECT_EQ(onDisk().size(), 2u);

  Editor e = OpenEditor(*view(), key("brave.exe"), nullptr);
  out = save(e, true);
  EXPECT_EQ(out.toast, "brave.exe was removed from the list.");
  ASSERT_EQ(onDisk().size(), 1u);
  EXPECT_EQ(onDisk()[0].Exe, R"(C:\Games\game.exe)");
}

}  // namespace
}  // namespace lc::gui
