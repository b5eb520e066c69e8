#include "app/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/folders.h"
#include "platform/elevation.h"
#include "support/temp_dir.h"

namespace lc::app {
namespace {

using namespace std::chrono_literals;

TEST(WeightFlags, ReadsNameAndWeightAtTheLastEquals) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"Wi-Fi=3", ""},
      {"a=b=2", ""},
      {" Ethernet 3 =0.5", ""},
      {"Wi-Fi=1e1", ""},
      {"=3", "want \"Name=3\", got \"=3\""},
      {"Wi-Fi", "want \"Name=3\", got \"Wi-Fi\""},
      {"", "want \"Name=3\", got \"\""},
      {"Wi-Fi=0", "weight must be > 0 in \"Wi-Fi=0\""},
      {"Wi-Fi=-1", "weight must be > 0 in \"Wi-Fi=-1\""},
      {"Wi-Fi=x", "weight must be > 0 in \"Wi-Fi=x\""},
      {"Wi-Fi=NaN", "weight must be > 0 in \"Wi-Fi=NaN\""},
      {"Wi-Fi=", "weight must be > 0 in \"Wi-Fi=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    weightFlags w;
    Error e = w.Set(c.in);
    EXPECT_EQ(e.message, c.err);
  }

  weightFlags w;
  ASSERT_FALSE(w.Set("Wi-Fi=3"));
  ASSERT_FALSE(w.Set("a=b=2"));
  ASSERT_FALSE(w.Set(" Ethernet 3 =0.5"));
  ASSERT_FALSE(w.Set("Wi-Fi=2"));  // a later entry replaces the earlier one
  EXPECT_EQ(w.weights, (nics::Weights{{"Wi-Fi", 2}, {"a=b", 2}, {" Ethernet 3 ", 0.5}}));
}

TEST(CommonFlags, DefaultsAndRepeatedWeights) {
  FlagSet fs("run");
  CommonFlags c;
  RegisterCommon(fs, c);
  EXPECT_EQ(c.rescan, 3s);
  EXPECT_EQ(c.stats, 5s);
  EXPECT_TRUE(c.autoWeight);
  EXPECT_EQ(c.ipv6, "auto");
  EXPECT_EQ(c.mtu, 9000);
  EXPECT_EQ(c.stateDir, DefaultDir());
  EXPECT_EQ(c.include, "");

  std::vector<std::string> words = {"-weight", "Wi-Fi=3", "--weight=Wi-Fi=2", "-auto-weight=false", "-stats", "0",
                                    "-mtu",    "1500",    "-include",         " Wi-Fi , Ethernet 3"};
  ASSERT_FALSE(fs.Parse(words));
  EXPECT_EQ(c.weights.weights, (nics::Weights{{"Wi-Fi", 2}}));
  EXPECT_FALSE(c.autoWeight);
  EXPECT_EQ(c.stats, 0s);
  EXPECT_EQ(c.mtu, 1500);
  EXPECT_EQ(IncludeList(c.include), (std::vector<std::string>{"Wi-Fi", "Ethernet 3"}));

  FlagSet bad("run");
  CommonFlags c2;
  RegisterCommon(bad, c2);
  auto exit = bad.Parse(std::vector<std::string>{"-weight", "=3"});
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 2);
  EXPECT_THAT(exit->message,
              ::testing::StartsWith("invalid value \"=3\" for flag -weight: want \"Name=3\", got \"=3\"\n"
                                    "Usage of run:\n"));
}

TEST(IncludeList, SplitsTrimsAndDropsEmptyNames) {
  EXPECT_EQ(IncludeList(" Wi-Fi , , Ethernet 3"), (std::vector<std::string>{"Wi-Fi", "Ethernet 3"}));
  EXPECT_EQ(IncludeList(","), std::vector<std::string>{});
  EXPECT_EQ(IncludeList(""), std::vector<std::string>{});
  EXPECT_EQ(IncludeList("wan1,wan2"), (std::vector<std::string>{"wan1", "wan2"}));
}

TEST(DescribeNic, AddressesKindNoteAndMedium) {
  nics::Nic wifi;
  wifi.Name = "Wi-Fi";
  wifi.IP = asio::ip::make_address_v4("192.168.1.20");
  wifi.Conn = nics::Conn::Wifi;
  EXPECT_EQ(describeNic(wifi), "Wi-Fi  v4 192.168.1.20  (wifi)");

  nics::Nic lan;
  lan.Name = "Ethernet 3";
  lan.IP = asio::ip::make_address_v4("10.0.0.5");
  lan.IP6 = asio::ip::make_address_v6("2001:db8:0:0:1:0:0:1");
  lan.Kind = nics::Kind::LocalNetwork;
  EXPECT_EQ(
      describeNic(lan),
      "Ethernet 3  v4 10.0.0.5  v6 2001:db8::1:0:0:1  [local network: used only when a rule names it]  (ethernet)");

  nics::Nic vpn;
  vpn.Name = "wg0";
  vpn.IP6 = asio::ip::make_address_v6("2001:db8::1:0");
  vpn.Kind = nics::Kind::Virtual;
  vpn.Conn = nics::Conn::Virtual;
  EXPECT_EQ(describeNic(vpn), "wg0  v6 2001:db8::1:0  [virtual/VPN: used only when a rule names it]  (virtual)");
}

// The state folder matters only to an elevated process: an unelevated one goes on without it.
TEST(Setup, StateFolderFailureMattersOnlyWhenElevated) {
  test::TempDir dir;
  std::string blocked = (dir.path() / "file").string();
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "file", "x"));
  CommonFlags c;
  c.stateDir = blocked;  // a file where the folder should be
  Error e = PrepareStateAndLog(c);
  EXPECT_EQ(static_cast<bool>(e), platform::IsElevated()) << e.message;

  c.stateDir = (dir.path() / "state").string();
  EXPECT_FALSE(PrepareStateAndLog(c));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "state" / "ctl"));
}

TEST(Setup, UnopenableLogFileIsAnError) {
  test::TempDir dir;
  CommonFlags c;
  c.stateDir = (dir.path() / "state").string();
  c.logFile = (dir.path() / "missing" / "lanecaster.log").string();
  Error e = PrepareStateAndLog(c);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message, ::testing::StartsWith("open " + c.logFile + ": "));
}

}  // namespace
}  // namespace lc::app
