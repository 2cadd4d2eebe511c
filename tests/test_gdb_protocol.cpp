// The GDB server's packet layer, from byte strings: framing, checksums,
// escapes, the commands' replies, and input no debugger should send.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gdb_protocol.h"

namespace {

namespace gdb = brenlo_tool::gdb;

// Every event the bytes give, and the packets' payloads.
struct Fed {
  // Only events other than kNone are kept, so quiet bytes leave no trace. Each kPacket event has
  // its payload in packets, in the same order, while a refused packet shows up in events alone.
  std::vector<gdb::Framer::Event> events;
  std::vector<std::string> packets;
};
// The framer is the caller's, so a half-read packet carries over from one call to the next. The
// payload is copied as soon as kPacket is reported, before the next byte goes in.
Fed feed(gdb::Framer &f, const std::string &bytes) {
  Fed out;
  for (char c : bytes) {
    // Plain char may be signed; the cast keeps bytes of 0x80 and above in the range 128 to 255.
    const gdb::Framer::Event e = f.feed(static_cast<uint8_t>(c));
    if (e == gdb::Framer::kNone) continue;
    out.events.push_back(e);
    if (e == gdb::Framer::kPacket) out.packets.push_back(f.payload());
  }
  return out;
}

TEST(GdbFraming, PacketsChecksumsEscapesAndTheInterrupt) {
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<gdb::Framer::Event> events;
    std::vector<std::string> packets;
  };
  // A checksum is the sum of the bytes between '$' and '#', modulo 256: "m0,4" gives 6d+30+2c+34 =
  // fd. In the escape case 0x5d stands for 0x5d ^ 0x20 = 0x7d, yet the sum takes both sent bytes:
  // 0x1f9, so f9. In the last case the second '$' starts afresh, and the packet it cuts off gives
  // no event.
  const std::vector<Case> cases = {
      {"a packet", "$g#67", {gdb::Framer::kPacket}, {"g"}},
      {"acks and noise between packets", "+-xyz$?#3f+", {gdb::Framer::kPacket}, {"?"}},
      {"a wrong checksum", "$g#68", {gdb::Framer::kBadChecksum}, {}},
      {"a checksum that is not hex", "$g#6z", {gdb::Framer::kBadChecksum}, {}},
      {"upper-case checksum digits", "$m0,4#FD", {gdb::Framer::kPacket}, {"m0,4"}},
      // "X0,1:" then 0x7d 0x5d (an escaped '}') : the checksum covers the bytes sent.
      {"an escaped byte", std::string("$X0,1:}]#") + "f9", {gdb::Framer::kPacket}, {"X0,1:}"}},
      {"the interrupt byte", "\x03", {gdb::Framer::kInterrupt}, {}},
      {"a packet cut short by another", "$m0,$g#67", {gdb::Framer::kPacket}, {"g"}},
  };
  for (const Case &c : cases) {
    gdb::Framer f;
    const Fed got = feed(f, c.bytes);
    EXPECT_EQ(got.events, c.events) << c.name;
    EXPECT_EQ(got.packets, c.packets) << c.name;
  }
}

TEST(GdbFraming, ALongerPacketThanTheBufferIsRefusedWholeAndTheNextIsRead) {
  gdb::Framer f;
  std::string body(gdb::kMaxPacket + 100, 'a');
  // The checksum is computed correctly so that length is the only reason left to refuse the
  // packet.
  unsigned sum = 0;
  for (char c : body) sum += static_cast<uint8_t>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "%02x", sum & 0xFFU);
  // Both packets go through one framer in one run. Exactly one kTooLong is expected, however many
  // bytes are in excess, and the short packet behind it must still be found.
  const Fed got = feed(f, "$" + body + "#" + tail + "$g#67");
  ASSERT_EQ(got.events, (std::vector<gdb::Framer::Event>{gdb::Framer::kTooLong, gdb::Framer::kPacket}));
  EXPECT_EQ(got.packets, std::vector<std::string>{"g"});
}

TEST(GdbFraming, FramedRepliesEscapeWhatTheProtocolReservesAndReadBack) {
  // The zero byte is appended as a char, because a C string literal would end there. It shows that
  // payloads are handled by length.
  const std::string payload = std::string("a$b#c}d*e") + '\0' + "f";
  const std::string framed = gdb::frame(payload);
  // Four characters go: the leading '$', and the '#' with its two checksum digits at the end.
  const std::string body = framed.substr(1, framed.size() - 4);
  EXPECT_EQ(body.find_first_of("$#*"), std::string::npos) << body;
  // '$' is 0x24, sent as '}' and 0x24 ^ 0x20 = 0x04. The literal is split because "\x04b" would be
  // read as the single byte 0x4b.
  EXPECT_EQ(body.substr(0, 4), "a}\x04" "b");
  gdb::Framer f;
  const Fed got = feed(f, framed);
  ASSERT_EQ(got.packets.size(), 1U);
  EXPECT_EQ(got.packets[0], payload);
}

// A core of 40 registers (register n holds n * 0x01010101) and 64 KiB of
// memory at 0x20000000.
class FakeTarget final : public gdb::Target {
 public:
  std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000, 0);
  // Holds only registers that were written; the others read as the pattern. Its size is therefore
  // the number of distinct registers written.
  std::map<int, uint64_t> regs;
  std::vector<std::string> points;
  std::string last_monitor;
  // Reading never fails here, whatever the number, so an E01 for register 0x28 has to come from
  // the command layer's own limit.
  bool read_reg(int n, uint64_t *v) override {
    auto it = regs.find(n);
    *v = it != regs.end() ? it->second : static_cast<uint64_t>(n) * 0x01010101U;
    return true;
  }
  bool write_reg(int n, uint64_t v) override {
    regs[n] = v;
    return true;
  }
  // Turns a target address into a pointer into mem, or nullptr when the range doesn't fit. The
  // lower bound is tested first, since the unsigned subtraction would wrap below 0x20000000. For
  // 0x2000fffe and 4 bytes, 0xfffe + 4 = 0x10002 exceeds 0x10000 and is refused.
  uint8_t *at(uint32_t addr, size_t len) {
    if (addr < 0x20000000U || addr - 0x20000000U + len > mem.size()) return nullptr;
    return &mem[addr - 0x20000000U];
  }
  bool read_mem(uint32_t addr, uint8_t *out, size_t len) override {
    uint8_t *p = at(addr, len);
    if (p == nullptr) return false;
    std::memcpy(out, p, len);
    return true;
  }
  bool write_mem(uint32_t addr, const uint8_t *in, size_t len) override {
    uint8_t *p = at(addr, len);
    if (p == nullptr) return false;
    std::memcpy(p, in, len);
    return true;
  }
  // The call is recorded before the answer is chosen, so a refused type 3 is listed too. The
  // address is written in hex, the length in decimal.
  bool set_point(int type, uint32_t addr, uint32_t len, bool on) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c%d,%x,%u", on ? 'Z' : 'z', type, addr, len);
    points.push_back(buf);
    return type != 3;  // this core has no read watchpoints
  }
  std::string monitor(const std::string &line, bool *ok) override {
    last_monitor = line;
    *ok = line != "nonsense";
    return "said " + line + "\n";
  }
  std::string stop_reply() override { return "S05"; }
};

TEST(GdbCommands, RepliesAsTheProtocolSays) {
  struct Case {
    const char *packet;
    const char *reply;
  };
  // Register numbers are hex and values go low byte first, so 78563412 means 0x12345678. Reading
  // 0x801 bytes would take 4098 hex digits, over the 0x1000 announced as PacketSize. The hex after
  // qRcmd spells "time" and "nonsense", the one line the fake monitor rejects. An empty reply
  // tells the debugger that a packet is unsupported.
  const std::vector<Case> cases = {
      {"?", "S05"},
      {"p0f", "0f0f0f0f"},
      {"p17", "1717171700000000"},  // d0, 8 bytes
      {"p27", "27272727"},          // fpscr
      {"p28", "E01"},               // past the last register
      {"p", "E01"},
      {"P0=78563412", "OK"},
      {"P0=7856", "E01"},  // too short for the register
      {"m20000000,4", "00000000"},
      {"m2000fffe,4", "E01"},   // runs past the memory
      {"m20000000,801", "E01"},  // more than a reply holds
      {"m20000000", "E01"},
      {"m123456789,4", "E01"},  // an address wider than the core's
      {"mzz,4", "E01"},
      {"M20000000,2:abcd", "OK"},
      {"M20000000,2:abc", "E01"},
      {"M20000000,2:abzz", "E01"},
      {"X20000010,3:a}b", "OK"},  // binary data (escapes undone by the framer)
      {"X20000010,4:abc", "E01"},
      {"Z0,8000100,2", "OK"},
      {"z1,8000100,2", "OK"},
      {"Z2,20000000,4", "OK"},
      {"Z3,20000000,4", "E01"},
      {"Z5,20000000,4", ""},
      {"Z0,8000100", "E01"},
      {"Z0,8000100,2;X1,0", ""},  // conditions on the target: not taken
      {"qRcmd,74696d65", "OK"},
      {"qRcmd,6e6f6e73656e7365", "E01"},
      {"qRcmd,7", "E01"},
      {"qRcmd,zz", "E01"},
      {"qAttached", "1"},
      {"vCont?", "vCont;c;C;s;S"},
      {"vCont;t", "E01"},
      {"qXfer:features:read:other.xml:0,10", "E00"},
      {"qXfer:features:read:target.xml:zz", "E00"},
      {"D", "OK"},
      {"vMustReplyEmpty", ""},
      {"Q", ""},
  };
  for (const Case &c : cases) {
    // A new target for each case keeps an earlier write from changing a later read.
    FakeTarget t;
    const gdb::Reply r = gdb::handle(t, c.packet);
    EXPECT_TRUE(r.send) << c.packet;
    EXPECT_EQ(r.text, c.reply) << c.packet;
  }
}

TEST(GdbCommands, WritesReachTheTargetAsSent) {
  FakeTarget t;
  EXPECT_EQ(gdb::handle(t, "P0=78563412").text, "OK");
  EXPECT_EQ(t.regs[0], 0x12345678U);
  EXPECT_EQ(gdb::handle(t, "P17=0807060504030201").text, "OK");
  EXPECT_EQ(t.regs[0x17], 0x0102030405060708ULL);
  EXPECT_EQ(gdb::handle(t, "M20000001,3:a1b2c3").text, "OK");
  // The read takes in one byte on either side of the three written, and both must still be zero.
  EXPECT_EQ(gdb::handle(t, "m20000000,5").text, "00a1b2c300");
  // At this level the payload is already unescaped, so '}' and '#' are plain data.
  EXPECT_EQ(gdb::handle(t, "X20000008,2:}#").text, "OK");
  EXPECT_EQ(t.mem[8], '}');
  EXPECT_EQ(t.mem[9], '#');
  (void)gdb::handle(t, "Z4,20000004,2");
  (void)gdb::handle(t, "z0,800abcd,2");
  EXPECT_EQ(t.points, (std::vector<std::string>{"Z4,20000004,2", "z0,800abcd,2"}));
  // The command travels as hex, and the monitor's output comes back in console, apart from the
  // reply text.
  const gdb::Reply mon = gdb::handle(t, "qRcmd," + gdb::to_hex("regs CAN2"));
  EXPECT_EQ(t.last_monitor, "regs CAN2");
  EXPECT_EQ(mon.console, "said regs CAN2\n");
}

TEST(GdbCommands, AllRegistersOutAndBackIn) {
  FakeTarget t;
  const std::string g = gdb::handle(t, "g").text;
  // 23 core and system words, 16 doubles, FPSCR.
  ASSERT_EQ(g.size(), 2U * (23 * 4 + 16 * 8 + 4));
  EXPECT_EQ(g.substr(0, 16), "0000000001010101");
  EXPECT_EQ(gdb::handle(t, "G" + g).text, "OK");
  // The map was empty before the G packet, so 40 entries mean that every register was written.
  EXPECT_EQ(t.regs.size(), 40U);
  EXPECT_EQ(t.regs[15], 0x0F0F0F0FU);
  // Dropping two digits leaves the block one byte short, and it must be refused.
  EXPECT_EQ(gdb::handle(t, "G" + g.substr(2)).text, "E01");
}

TEST(GdbCommands, ResumesCarryTheirActionAndAddress) {
  struct Case {
    const char *packet;
    gdb::Reply::Action action;
    bool set_pc;
    uint32_t pc;
  };
  // The address is optional, and for S it follows the signal number and a semicolon. With several
  // vCont actions, the first one, here the step for thread 1, decides.
  const std::vector<Case> cases = {
      {"c", gdb::Reply::kContinue, false, 0},          {"s", gdb::Reply::kStep, false, 0},
      {"c8000200", gdb::Reply::kContinue, true, 0x8000200}, {"S05;8000300", gdb::Reply::kStep, true, 0x8000300},
      {"C02", gdb::Reply::kContinue, false, 0},       {"vCont;c", gdb::Reply::kContinue, false, 0},
      {"vCont;s:1;c", gdb::Reply::kStep, false, 0},   {"k", gdb::Reply::kKill, false, 0},
  };
  for (const Case &c : cases) {
    FakeTarget t;
    const gdb::Reply r = gdb::handle(t, c.packet);
    EXPECT_EQ(r.action, c.action) << c.packet;
    EXPECT_FALSE(r.send) << c.packet;  // the stop answers, later
    EXPECT_EQ(r.set_pc, c.set_pc) << c.packet;
    EXPECT_EQ(r.pc, c.pc) << c.packet;
  }
  FakeTarget t;
  // A malformed address must not resume the core: the action stays kStay and an error is sent.
  const gdb::Reply bad = gdb::handle(t, "c80002zz");
  EXPECT_EQ(bad.action, gdb::Reply::kStay);
  EXPECT_EQ(bad.text, "E01");
}

TEST(GdbCommands, TheTargetDescriptionReadInPiecesIsWhole) {
  FakeTarget t;
  const std::string sup = gdb::handle(t, "qSupported:multiprocess+;xmlRegisters=arm").text;
  EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(sup.find("PacketSize=1000"), std::string::npos);
  std::string xml;
  // Reads 0x100 bytes at a time until a reply starts with 'l', the last piece; 'm' means more
  // follows. The upper limit ends the loop if 'l' never comes.
  for (size_t off = 0; off < 100000; off += 0x100) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,100", off);
    const std::string r = gdb::handle(t, q).text;
    // An empty reply has to stop the test here, as substr(1) would throw on it.
    ASSERT_FALSE(r.empty());
    xml += r.substr(1);
    if (r[0] == 'l') break;
    ASSERT_EQ(r[0], 'm');
  }
  EXPECT_EQ(xml, gdb::target_xml());
  for (const char *must : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "\"xpsr\"", "\"msp\"", "\"psp\"",
                           "\"primask\"", "\"basepri\"", "\"faultmask\"", "\"control\"", "\"d15\"", "\"fpscr\""}) {
    EXPECT_NE(xml.find(must), std::string::npos) << must;
  }
  // Registers in the order the packets number them.
  EXPECT_LT(xml.find("\"pc\""), xml.find("\"xpsr\""));
  EXPECT_LT(xml.find("\"control\""), xml.find("\"d0\""));
  // An offset past the end gives a bare 'l' with no data, not an error.
  EXPECT_EQ(gdb::handle(t, "qXfer:features:read:target.xml:ffff,10").text, "l");
}

// Whatever arrives, the layer answers and stays in step: random bytes, then
// a good packet is still read as one.
TEST(GdbFraming, RandomInputNeitherCrashesNorDesynchronisesForGood) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // One framer and one target serve all rounds, so a packet left open by one round runs on into
  // the next.
  gdb::Framer f;
  FakeTarget t;
  const char alphabet[] = "$#}*+-\x03mMgGpPZzXcsqvD0123456789abcdef,:;=";
  for (int round = 0; round < 3000; ++round) {
    std::string junk;
    const int n = static_cast<int>(rng() % 64);
    // The array's size counts its terminating zero, which the minus one keeps out of the draw.
    for (int i = 0; i < n; ++i) junk += alphabet[rng() % (sizeof alphabet - 1)];
    const Fed got = feed(f, junk);
    for (const std::string &p : got.packets) (void)gdb::handle(t, p);
  }
  // A stray '#' or escape may leave a checksum half-read: two bytes end it.
  (void)feed(f, "00");
  const Fed got = feed(f, "$g#67");
  ASSERT_EQ(got.packets.size(), 1U);
  EXPECT_EQ(got.packets[0], "g");
}

}  // namespace
