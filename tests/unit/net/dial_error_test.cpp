#include "net/dial_error.h"

#include <gtest/gtest.h>
#include <asio/error.hpp>

namespace lc::net {
namespace {

TEST(Classify, OsCodeTables) {
  const ErrorClass broken{3, true, true, false}, netUnreachable{3, true, false, true},
      hostUnreachable{4, true, false, false}, timedOut{4, true, false, true}, refused{5, false, false, false},
      name{4, false, false, false}, general{1, false, false, false};
  struct Case {
    int code;
    ErrorClass want;
  };
  const Case posix[] = {{99, broken},    {100, broken},  {101, netUnreachable}, {113, hostUnreachable},
                        {110, timedOut}, {111, refused}, {13, general},         {104, general}};
  for (const Case& c : posix) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(classifyCode(c.code, PosixCodes()), c.want);
  }
  const Case winsock[] = {{10049, broken},   {10050, broken},  {10051, netUnreachable}, {10065, hostUnreachable},
                          {10060, timedOut}, {10061, refused}, {11001, name},           {11002, name},
                          {11003, name},     {11004, name},    {10013, general},        {10054, general},
                          {111, general},    {99, general}};
  for (const Case& c : winsock) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(classifyCode(c.code, WinsockCodes()), c.want);
  }
}

TEST(Classify, ErrorsAsThisSystemReportsThem) {
  struct Case {
    std::error_code ec;
    ErrorClass want;
  };
  const Case cases[] = {
      {asio::error::connection_refused, {5, false, false}},
      // A remote router's "network unreachable" and a time-out only ask for a probe.
      {asio::error::network_unreachable, {3, true, false, true}},
      {asio::error::network_down, {3, true, true}},
      {addressNotAvailable(), {3, true, true}},
      {asio::error::host_unreachable, {4, true, false}},
      {asio::error::timed_out, {4, true, false, true}},
      {asio::error::host_not_found, {4, false, false}},
      {asio::error::host_not_found_try_again, {4, false, false}},
      {FlowErrc::noAddress, {4, false, false}},
      {FlowErrc::deadline, {4, true, false, true}},
      {FlowErrc::cancelled, {1, false, false}},
      {asio::error::access_denied, {1, false, false}},
      {asio::error::eof, {1, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(classify(c.ec), c.want);
  }
  EXPECT_EQ(errorText(FlowErrc::deadline), "timed out");
  EXPECT_EQ(errorText(asio::error::connection_refused).substr(0, 10), "connection");
}

TEST(DialError, CarriesItsReplyAndTheUnderlyingError) {
  dialError e{RepConnectionRefused, WrapAs("connect to 127.0.0.1:9 through lo: refused", MakeError("refused", 111))};
  EXPECT_EQ(e.rep, 5);
  EXPECT_EQ(e.Message(), "connect to 127.0.0.1:9 through lo: refused");
  EXPECT_EQ(e.Unwrap().Root().message, "refused");
  EXPECT_EQ(e.Unwrap().code, 111);
}

}  // namespace
}  // namespace lc::net
