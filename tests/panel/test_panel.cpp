// The panel's server at the protocol level: a raw WebSocket client, the
// board run in virtual time on this thread, the server on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "core/kernel.h"
#include "core/ops.h"
#include "panel.h"

namespace brenlo_tool {
namespace {

int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int port_of(const std::string &url) {
  const size_t c = url.rfind(':');
  return std::stoi(url.substr(c + 1));
}

// Just enough of a WebSocket client to send what a page should not.
class Client {
 public:
  // `rcvbuf` > 0: a small receive buffer, for a page that does not read.
  Client(int port, const std::string &origin = "", int rcvbuf = 0, std::string host = "") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    std::string req = "GET / HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: brenlo-panel\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    raw(req);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  void raw(const std::string &bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }
  // One masked frame, as a browser sends it.
  void frame(const std::string &payload, int opcode = 1) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 255);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    raw(f);
  }
  void text(const std::string &s) { frame(s, 1); }
  // Reads what has arrived within `ms` of wall time; false on close.
  bool pump(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(got));
    bytes_ += static_cast<size_t>(got);
    if (!upgraded_) {
      const size_t end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      status_ = in_.substr(0, in_.find("\r\n"));
      upgraded_ = true;
      in_.erase(0, end + 4);
    }
    for (;;) {
      if (in_.size() < 2) break;
      const unsigned char b1 = static_cast<unsigned char>(in_[1]);
      size_t len = b1 & 127, at = 2;
      if (len == 126) {
        if (in_.size() < 4) break;
        len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        at = 4;
      } else if (len == 127) {
        if (in_.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
        at = 10;
      }
      if (in_.size() < at + len) break;
      const int op = in_[0] & 15;
      if (op == 1) messages.push_back(in_.substr(at, len));
      if (op == 8) closed_ = true;
      in_.erase(0, at + len);
    }
    return true;
  }
  bool closed() const { return closed_; }
  const std::string &status() const { return status_; }
  size_t bytes() const { return bytes_; }
  // The first message containing `what`, removed with those before it.
  bool take(const std::string &what, std::string *out = nullptr) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].find(what) != std::string::npos) {
        if (out) *out = messages[i];
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(i) + 1);
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> messages;

 private:
  int fd_ = -1;
  std::string in_;
  std::string status_;
  bool upgraded_ = false;
  bool closed_ = false;
  size_t bytes_ = 0;
};

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::clear_faults();
    sim::kernel().power_on();
    std::string err;
    panel = open_panel("127.0.0.1:0", BRENLO_PANEL_WEB_DIR, err);
    ASSERT_TRUE(panel) << err;
    sim::kernel().add_observer(&panel->observer());
    port = port_of(panel->url());
  }
  void TearDown() override {
    if (panel) sim::kernel().remove_observer(&panel->observer());
  }
  // One pass of a run loop: a millisecond of the board, the panel's tick
  // with a wall clock that makes every pass publish, the controls applied.
  void pass() {
    sim::Kernel &k = sim::kernel();
    k.run_until(k.now() + sim::ms(1));
    fake_wall += 50'000'000;
    std::vector<PanelAction> out;
    panel->tick(fake_wall, 1, false, out);
    for (PanelAction &a : out) {
      actions.push_back(a);
      if (a.kind == PanelAction::Apply) {
        k.run_until(next_whole_us(k.now()));
        apply(a.st);
        applied_at.push_back(k.now());
        panel->applied(a.st, k.now());
      }
    }
  }
  // Runs the board and reads the clients until `what` reaches `c`; the wall
  // time bound only keeps a broken server from hanging the test.
  bool until(Client &c, const std::string &what, std::string *got = nullptr, std::vector<Client *> others = {}) {
    const int64_t give_up = mono_ns() + 5'000'000'000;
    while (mono_ns() < give_up) {
      pass();
      c.pump(2);
      for (Client *o : others) o->pump(0);
      if (c.take(what, got)) return true;
      if (c.closed()) return false;
    }
    return false;
  }
  size_t applied_count() const {
    size_t n = 0;
    for (const PanelAction &a : actions) n += a.kind == PanelAction::Apply;
    return n;
  }
  std::unique_ptr<Panel> panel;
  int port = 0;
  int64_t fake_wall = 1'000'000'000;
  std::vector<PanelAction> actions;
  std::vector<sim::Time> applied_at;
};

TEST_F(PanelTest, PageSeesTheBoardAndDrivesIt) {
  Client c(port);
  ASSERT_TRUE(until(c, "\"hello\""));
  EXPECT_NE(c.status().find("101"), std::string::npos) << c.status();
  std::string snap;
  ASSERT_TRUE(until(c, "\"snapshot\"", &snap));
  EXPECT_NE(snap.find("\"inputs\":[0,0,1,0,0,0,1,0,0]"), std::string::npos) << snap;
  c.text(R"({"do":"statement","text":"input USER_IN3 low"})");
  std::string applied;
  ASSERT_TRUE(until(c, "\"applied\"", &applied));
  EXPECT_NE(applied.find("input USER_IN3 low"), std::string::npos) << applied;
  ASSERT_TRUE(until(c, "\"inputs\":[0,0,0,"));
  ASSERT_EQ(applied_count(), 1u);
}

// Every bad message gets its own error, and nothing reaches the board.
TEST_F(PanelTest, BadMessagesAreAnsweredAndLeaveTheBoardAlone) {
  Client bad(port), other(port);
  ASSERT_TRUE(until(bad, "\"hello\"", nullptr, {&other}));
  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "malformed message"},
      {R"({"do":"statement","text":"input USER_IN3 low")", "malformed message"},
      {R"({"do":"statement","do":"pause"})", "key given twice"},
      {R"({"do":"launch"})", "unknown control"},
      {R"({"text":"reset"})", "a message needs"},
      {R"({"do":"statement"})", "needs \\\"text"},
      {R"({"do":"statement","text":"input USER_IN12 high"})", "USER_IN12"},
      {R"({"do":"statement","text":"analog temp1 5V"})", "error"},
      {R"({"do":"statement","text":"rm -rf /"})", "error"},
      {R"({"do":"statement","text":"replay can2 /etc/passwd"})", "no file names"},
      {R"({"do":"statement","text":"quit"})", "error"},
      {R"({"do":"speed","value":0})", "a number from"},
      {R"({"do":"speed","value":1e9})", "a number from"},
      {R"({"do":"speed","value":"fast"})", "a number from"},
      {std::string(5000, ' '), "longer than 4096"},
  };
  for (const Case &k : cases) {
    bad.text(k.message);
    std::string got;
    ASSERT_TRUE(until(bad, "\"type\":\"error\"", &got, {&other})) << k.message;
    EXPECT_NE(got.find(k.error), std::string::npos) << k.message << " -> " << got;
  }
  bad.frame(std::string("\x01\x02", 2), 2);
  ASSERT_TRUE(until(bad, "binary messages", nullptr, {&other}));
  EXPECT_EQ(actions.size(), 0u);
  // The other page was told nothing of it and still sees the board.
  EXPECT_FALSE(other.take("\"type\":\"error\""));
  other.messages.clear();
  ASSERT_TRUE(until(other, "\"snapshot\""));
}

// A flood is cut to the page's rate; the board takes what passes and the
// other page is not slowed.
TEST_F(PanelTest, FloodIsCutAtThePagesRate) {
  Client flood(port), other(port);
  ASSERT_TRUE(until(flood, "\"hello\"", nullptr, {&other}));
  const int64_t start = mono_ns();
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    flood.text(R"({"do":"statement","text":"input USER_IN5 high"})");
  }
  ASSERT_TRUE(until(flood, "too many messages", nullptr, {&other}));
  for (int i = 0; i < 20; ++i) pass();
  const double spent = static_cast<double>(mono_ns() - start) / 1e9;
  EXPECT_GT(applied_count(), 0u);
  EXPECT_LE(static_cast<double>(applied_count()), 100 + 50 * spent + 1);
  other.messages.clear();
  ASSERT_TRUE(until(other, "\"snapshot\""));
}

// A page that never reads gets the newest snapshot when it reads again, and
// is told how many it missed; the other page keeps up meanwhile.
TEST_F(PanelTest, PageThatDoesNotReadCostsNothing) {
  Client stuck(port, "", 4096), other(port);
  ASSERT_TRUE(until(stuck, "\"hello\"", nullptr, {&other}));
  size_t published = 0;
  std::string last;
  // Until the other page has had 3000 snapshots, not for a fixed number of
  // passes: on a loaded machine the server thread may lag this loop, and
  // coalescing then (rightly) publishes fewer.
  const int64_t give_up = mono_ns() + 30'000'000'000;
  while (published < 3000 && mono_ns() < give_up) {
    pass();
    other.pump(1);
    if (!other.messages.empty()) {
      for (const std::string &m : other.messages) {
        if (m.find("\"snapshot\"") != std::string::npos) {
          ++published;
          last = m;
        }
      }
      other.messages.clear();
    }
  }
  // The other page kept receiving (coalesced when the server lags behind
  // this loop, which publishes far faster than a real run does).
  EXPECT_GE(published, 3000u);
  std::string dropped;
  ASSERT_TRUE(until(stuck, "\"dropped\"", &dropped, {&other}));
  EXPECT_EQ(dropped.find("\"snapshots\":0,"), std::string::npos) << dropped;
  // Far less than all that was published reached it.
  EXPECT_LT(stuck.bytes(), published * last.size() / 4);
}

TEST_F(PanelTest, AnotherSitesPageIsRefused) {
  const std::string p = std::to_string(port);
  // Another site's page; and one whose name was pointed at this machine.
  Client evil(port, "http://evil.example"), rebound(port, "http://evil.example:" + p, 0, "evil.example:" + p);
  for (Client *c : {&evil, &rebound}) {
    for (int i = 0; i < 200 && !c->closed() && c->status().empty(); ++i) {
      pass();
      c->pump(5);
    }
    EXPECT_EQ(c->status().find("101"), std::string::npos) << c->status();
  }
  Client own(port, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(until(own, "\"hello\""));
}

TEST_F(PanelTest, PagesBeyondTheLimitAreToldAndClosed) {
  std::vector<std::unique_ptr<Client>> pages;
  for (int i = 0; i < 16; ++i) {
    pages.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(until(*pages.back(), "\"hello\""));
  }
  Client extra(port);
  ASSERT_TRUE(until(extra, "too many pages"));
  for (int i = 0; i < 200 && !extra.closed(); ++i) {
    pass();
    extra.pump(5);
  }
  EXPECT_TRUE(extra.closed());
}

TEST_F(PanelTest, SavedScenarioNamesTheStatementsAtTheirMicroseconds) {
  Client c(port);
  ASSERT_TRUE(until(c, "\"hello\""));
  sim::kernel().run_until(sim::kernel().now() + sim::us(2) + 7);  // off the whole microseconds
  ASSERT_NE(sim::kernel().now() % sim::us(1), 0);
  c.text(R"({"do":"statement","text":"analog temp4 1.75V"})");
  ASSERT_TRUE(until(c, "\"applied\""));
  c.text(R"({"do":"statement","text":"can2 line no-ack"})");
  ASSERT_TRUE(until(c, "\"applied\""));
  c.text(R"({"do":"save"})");
  std::string got;
  ASSERT_TRUE(until(c, "\"scenario\"", &got));
  ASSERT_EQ(actions.size(), 2u);
  // Both on whole microseconds, in order, and an end after them.
  const size_t b = got.find("us analog temp4 1.75V\\n"), c2 = got.find("us can2 line no-ack\\n");
  EXPECT_NE(b, std::string::npos) << got;
  EXPECT_NE(c2, std::string::npos) << got;
  EXPECT_LT(b, c2);
  EXPECT_NE(got.find("\\nend "), std::string::npos) << got;
  Scenario sc;
  ParseError err;
  std::string text;
  // Unescape the JSON string's newlines and parse it as a scenario.
  const size_t from = got.find("\"text\":\"") + 8;
  for (size_t i = from; i < got.size() && got[i] != '"'; ++i) {
    if (got[i] == '\\' && got[i + 1] == 'n') {
      text += '\n';
      ++i;
    } else {
      text += got[i];
    }
  }
  ASSERT_TRUE(parse_scenario(text, "saved", sc, err)) << err.str() << "\n" << text;
  // The saved times are the instants the board took the statements at.
  ASSERT_EQ(sc.items.size(), 2u);
  ASSERT_EQ(applied_at.size(), 2u);
  EXPECT_EQ(sc.items[0].at, applied_at[0]);
  EXPECT_EQ(sc.items[1].at, applied_at[1]);
}

TEST_F(PanelTest, ServesThePageAndTheDatabaseAndNothingElse) {
  auto get = [&](const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return std::string();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string got;
    char buf[4096];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got.substr(0, got.find("\r\n"));
  };
  EXPECT_NE(get("/").find("200"), std::string::npos);
  EXPECT_NE(get("/brenlo.dbc").find("200"), std::string::npos);
  EXPECT_EQ(get("/../../../../etc/passwd").find("200"), std::string::npos);
  EXPECT_EQ(get("/%2e%2e/%2e%2e/%2e%2e/etc/passwd").find("200"), std::string::npos);
}

TEST(PanelAddress, MalformedOrUnboundAddressesAreRefused) {
  const char *bad[] = {"8080", ":8080", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:80a", "example.com:80",
                       "1.2.3.4.5:80"};
  for (const char *a : bad) {
    std::string err;
    EXPECT_FALSE(open_panel(a, BRENLO_PANEL_WEB_DIR, err)) << a;
    EXPECT_NE(err.find("--panel"), std::string::npos) << a << ": " << err;
  }
  // An address this machine does not have cannot be bound.
  std::string err;
  EXPECT_FALSE(open_panel("192.0.2.1:0", BRENLO_PANEL_WEB_DIR, err));
  EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
}

}  // namespace
}  // namespace brenlo_tool

namespace brenlo_tool {
namespace {

std::string temp_path(const char *name) { return ::testing::TempDir() + name; }

// `run --panel` paces to --speed and reaches the scenario's end; --speed
// without a panel stays serve's.
TEST(PanelCommandLine, RunWithAPanelPacesAndEnds) {
  const std::string scn = temp_path("panel_run.scn"), trace = temp_path("panel_run.trace");
  {
    FILE *f = std::fopen(scn.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("at 100ms input USER_IN5 high\nend 7s\n", f);
    std::fclose(f);
  }
  const int64_t start = mono_ns();
  ASSERT_EQ(main_words({"run", "--panel", "127.0.0.1:0", "--speed", "50", "--trace", trace, scn}), 0);
  const double wall = static_cast<double>(mono_ns() - start) / 1e9;
  // 7 virtual seconds at 50 times: 0.14 s of wall time, not as fast as it can.
  EXPECT_GT(wall, 0.12);
  FILE *f = std::fopen(trace.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  EXPECT_NE(std::strstr(buf, "0.100000 input USER_IN5 1"), nullptr) << buf;
  EXPECT_NE(std::strstr(buf, "pin USER_OUT4 0"), nullptr) << buf;
  EXPECT_EQ(main_words({"run", "--speed", "50", scn}), 2);
  EXPECT_EQ(main_words({"run", "--panel", "nowhere", scn}), 2);
}

}  // namespace
}  // namespace brenlo_tool
