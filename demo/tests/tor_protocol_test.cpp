// The pure halves of the Tor transport: onion addresses, SOCKS5 messages and the control port's
// reply values. A reader that accepts too much here either leaks a name to the local resolver's
// side of the program or misreads what Tor said.
#include <gtest/gtest.h>

#include <string>

#include "net/socks5.h"
#include "net/tor.h"
#include "net/tor_control.h"

namespace quorlan::net {
namespace {

// Runs the parsers and encoders on literal inputs, with no socket and no running Tor. An address
// string becomes a host and port, a host and port become a SOCKS5 request, reply bytes become a
// code and a count of bytes still to read, and control-port lines become values. Near misses sit
// beside valid inputs, because a refusal shows up as an empty result. The tests keep no state
// between them and can run in any order.
const std::string kId = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd";

TEST(OnionAddress, OnlyV3AddressesWithAnOptionalPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // A missing port gives kOnionPort, and an upper-case address must come back in lower case. 65536
  // is one past the largest 16-bit port and would turn into 0 if it were narrowed before the range
  // check.
  const Case cases[] = {
      {kId + ".onion", true, kId + ".onion", net::kOnionPort},
      {kId + ".onion:80", true, kId + ".onion", 80},
      {"PG6MMJIYJMCRSSLVYKFWNNTLARU7P5SVN6Y2YMMJU6NUBXNDF4PSCRYD.ONION", true, kId + ".onion", net::kOnionPort},
      {kId + ".onion:0", false, "", 0},
      {kId + ".onion:65536", false, "", 0},
      {kId.substr(1) + ".onion", false, "", 0},       // 55 characters
      {"expyuzz4wqqyqhjn.onion", false, "", 0},       // the old 16-character kind
      {kId.substr(0, 55) + "1.onion", false, "", 0},  // '1' is not base32
      {kId + ".onion.example.com", false, "", 0},
      {"example.com:80", false, "", 0},
      {"127.0.0.1:9050", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    auto t = net::parse_onion_address(c.in);
    // A mismatch ends the test here, so the dereferences below are reached only with a value.
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host) << c.in;
    EXPECT_EQ(t->port, c.port) << c.in;
  }
}

TEST(Socks5, ConnectRequestCarriesTheNameForTorToResolve) {
  auto r = connect_request("ab.onion", 0x1cf7);
  ASSERT_TRUE(r);
  // Version 5, command 1 (connect), reserved 0, address type 3 (domain name), length 8, the name
  // without a terminator, then the port high byte first.
  const Bytes expected{5, 1, 0, 3, 8, 'a', 'b', '.', 'o', 'n', 'i', 'o', 'n', 0x1c, 0xf7};
  EXPECT_EQ(*r, expected);
  // The name's length travels in one byte, so 255 is the longest that fits; 256 would wrap to 0.
  EXPECT_FALSE(connect_request("", 1));
  EXPECT_TRUE(connect_request(std::string(255, 'a'), 1));
  EXPECT_FALSE(connect_request(std::string(256, 'a'), 1));
}

TEST(Socks5, ReplyHeaders) {
  auto h = [](std::initializer_list<std::uint8_t> b) { return Bytes(b); };
  auto v4 = read_reply_header(h({5, 0, 0, 1}));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->code, 0);
  // An IPv4 reply has 4 address bytes and 2 port bytes left to read.
  EXPECT_EQ(v4->follow, 6u);
  auto domain = read_reply_header(h({5, 0xF0, 0, 3}));
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->code, 0xF0);
  // Just the length byte can be asked for: the name's size is unknown until it has been read.
  EXPECT_EQ(domain->follow, 1u);
  // 16 bytes of IPv6 address plus 2 of port.
  EXPECT_EQ(read_reply_header(h({5, 0, 0, 4}))->follow, 18u);
  EXPECT_FALSE(read_reply_header(h({4, 0, 0, 1})));  // not version 5
  EXPECT_FALSE(read_reply_header(h({5, 0, 1, 1})));  // reserved byte set
  EXPECT_FALSE(read_reply_header(h({5, 0, 0, 2})));  // no such address type
  EXPECT_FALSE(read_reply_header(h({5, 0, 0})));
  // The onion service's passing failures are tried again; a bad address or refusal is final.
  for (std::uint8_t code : {0x01, 0xF0, 0xF2, 0xF3, 0xF7}) EXPECT_TRUE(worth_retrying(code)) << int(code);
  for (std::uint8_t code : {0x02, 0x05, 0xF1, 0xF4, 0xF6}) EXPECT_FALSE(worth_retrying(code)) << int(code);
  EXPECT_EQ(reply_text(0xF6), "invalid onion address");
}

TEST(TorControl, ReplyValuesAndFields) {
  net::ControlReply add{250, {"ServiceID=" + kId, "PrivateKey=ED25519-V3:abc+/=", "OK"}};
  EXPECT_EQ(net::reply_value(add, "ServiceID"), kId);
  // The value itself ends in '=', so the split must be at the first one.
  EXPECT_EQ(net::reply_value(add, "PrivateKey"), "ED25519-V3:abc+/=");
  // A mere prefix of "ServiceID" must not match.
  EXPECT_FALSE(net::reply_value(add, "Service"));

  const std::string auth = R"(AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/var/run/tor/a \"b\"\\c")";
  EXPECT_EQ(net::line_field(auth, "METHODS"), "COOKIE,SAFECOOKIE");
  EXPECT_EQ(net::line_field(auth, "COOKIEFILE"), R"(/var/run/tor/a "b"\c)");
  EXPECT_FALSE(net::line_field(auth, "FILE"));
  EXPECT_FALSE(net::unquote(R"("unterminated)"));
  EXPECT_FALSE(net::unquote(R"("a"b")"));

  auto b = net::read_bootstrap_phase(
      R"(NOTICE BOOTSTRAP PROGRESS=45 TAG=requesting_descriptors SUMMARY="Asking for relay descriptors")");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->percent, 45u);
  EXPECT_EQ(b->summary, "Asking for relay descriptors");
  EXPECT_FALSE(net::read_bootstrap_phase("NOTICE BOOTSTRAP PROGRESS=145 TAG=x"));
  EXPECT_FALSE(net::read_bootstrap_phase("NOTICE BOOTSTRAP PROGRESS=4x TAG=x"));

  // The unix socket listed first is skipped.
  EXPECT_EQ(net::first_tcp_listener(R"("unix:/run/tor/socks" "127.0.0.1:9050")"), "127.0.0.1:9050");
  EXPECT_EQ(net::first_tcp_listener(R"("[::1]:9150")"), "[::1]:9150");
  EXPECT_FALSE(net::first_tcp_listener(R"("unix:/run/tor/socks")"));
}

}  // namespace
}  // namespace quorlan::net
