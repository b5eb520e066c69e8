#include "app/list.h"

#include <gtest/gtest.h>

namespace lc::app {
namespace {

TEST(ListText, NothingUsable) {
  nics::Discovery d;
  EXPECT_EQ(listText(d), "No usable adapters found.\n");
  d.skipped = {{"vEthernet (WSL)", "not a network apps connect through (Hyper-V Virtual Ethernet Adapter)"},
               {"Ethernet 2", "no usable IP address"}};
  EXPECT_EQ(listText(d),
            "No usable adapters found.\n"
            "skip  vEthernet (WSL): not a network apps connect through (Hyper-V Virtual Ethernet Adapter)\n"
            "skip  Ethernet 2: no usable IP address\n");
}

TEST(ListText, UsableThenSkippedInOrder) {
  nics::Discovery d;
  nics::Nic wifi;
  wifi.Name = "Wi-Fi";
  wifi.Index = 12;
  wifi.IP = asio::ip::make_address_v4("192.168.1.20");
  wifi.Conn = nics::Conn::Wifi;
  nics::Nic lan;
  lan.Name = "Ethernet";
  lan.Index = 3;
  lan.IP = asio::ip::make_address_v4("10.1.2.3");
  lan.Kind = nics::Kind::LocalNetwork;
  d.usable = {wifi, lan};
  d.skipped = {{"Teredo", "not a network apps connect through (Teredo Tunneling Pseudo-Interface)"}};
  EXPECT_EQ(listText(d),
            "USE   Wi-Fi  v4 192.168.1.20  (wifi)  (index 12)\n"
            "USE   Ethernet  v4 10.1.2.3  [local network: used only when a rule names it]  (ethernet)  (index 3)\n"
            "skip  Teredo: not a network apps connect through (Teredo Tunneling Pseudo-Interface)\n");
}

}  // namespace
}  // namespace lc::app
