/*
 * Turns simulator events into text lines, and converts CAN frames to and from their text form.
 * Each handler builds the event's words and passes them to line(), which puts the formatted time
 * in front and calls the sink before returning, so nothing is stored here. format_frame and
 * parse_frame share one notation, ID#DATA, in which the count of ID digits, three or eight, tells
 * a standard frame from an extended one.
 */
#include "trace.h"

#include <cstdio>

namespace sim {

void TraceWriter::line(Time t, const std::string &rest) { sink_(format_time(t) + " " + rest); }

void TraceWriter::on_reset(Time t, ResetCause c) { line(t, std::string("reset ") + reset_cause_name(c)); }

void TraceWriter::on_input(Time t, std::string_view label, int level) {
  line(t, "input " + std::string(label) + (level != 0 ? " 1" : " 0"));
}

void TraceWriter::on_pin(Time t, std::string_view label, char state) {
  line(t, "pin " + std::string(label) + " " + std::string(1, state));
}

void TraceWriter::on_light(Time t, int gun, std::string_view colours) {
  line(t, "light gun" + std::to_string(gun) + " " + std::string(colours));
}

// A negative compare stands for an output that is off; 0 is still a compare value and prints as 0.
void TraceWriter::on_pwm(Time t, int fan, int compare) {
  line(t, "pwm fan" + std::to_string(fan) + " " + (compare < 0 ? std::string("off") : std::to_string(compare)));
}

void TraceWriter::on_can(Time t, int bus, CanDir dir, const CanFrame &f) {
  line(t, "can" + std::to_string(bus) + (dir == CanDir::Tx ? " tx " : " rx ") + format_frame(f));
}

void TraceWriter::on_can_error(Time t, int bus, std::string_view kind) {
  line(t, "can" + std::to_string(bus) + " error " + std::string(kind));
}

void TraceWriter::on_can_state(Time t, int bus, std::string_view state) {
  line(t, "can" + std::to_string(bus) + " state " + std::string(state));
}

void TraceWriter::on_can_dropped(Time t, int bus, const CanFrame &f) {
  line(t, "can" + std::to_string(bus) + " dropped " + format_frame(f));
}

void TraceWriter::on_serial_dropped(Time t, size_t characters) {
  line(t, "serial dropped " + std::to_string(characters));
}

void TraceWriter::on_error_handler(Time t) { line(t, "error-handler"); }

void TraceWriter::on_fault(Time t, std::string_view handler) { line(t, "fault " + std::string(handler)); }

void TraceWriter::on_var(Time t, std::string_view name, std::string_view value) {
  line(t, "var " + std::string(name) + " " + std::string(value));
}

std::string format_frame(const CanFrame &f) {
  // The mask and the padding fix the width, which carries the ext flag: id 0x123 prints as 123#
  // when standard and as 00000123# when extended.
  char buf[64];
  int n = f.ext ? std::snprintf(buf, sizeof buf, "%08X#", f.id & 0x1FFFFFFFU)
                : std::snprintf(buf, sizeof buf, "%03X#", f.id & 0x7FFU);
  std::string s(buf, static_cast<size_t>(n));
  if (f.rtr) {
    s += "R";
    // A remote frame has a length but no data. Length 0 is left out, so 123#R reads back as length
    // 0 and 123#R4 as length 4.
    if (f.dlc != 0) s += std::to_string(f.dlc);
    return s;
  }
  for (int i = 0; i < f.dlc && i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", f.data[i]);
    s += buf;
  }
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns false on malformed text and leaves out untouched, since the frame is built in a local
// and copied only on success.
bool parse_frame(std::string_view text, CanFrame &out) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return false;
  const std::string_view id = text.substr(0, hash);
  std::string_view rest = text.substr(hash + 1);
  if (id.size() != 3 && id.size() != 8) return false;
  uint32_t v = 0;
  for (char c : id) {
    const int h = hex_digit(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  CanFrame f;
  f.ext = id.size() == 8;
  // The digits can hold more than an identifier has bits: 7FF is accepted, 800 is refused although
  // it has three digits.
  if ((f.ext && v > 0x1FFFFFFFU) || (!f.ext && v > 0x7FFU)) return false;
  f.id = v;
  if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
    f.rtr = true;
    rest.remove_prefix(1);
    if (rest.empty()) {
      f.dlc = 0;
    } else if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '8') {
      f.dlc = static_cast<uint8_t>(rest[0] - '0');
    } else {
      return false;
    }
    out = f;
    return true;
  }
  // Two digits make a byte and a frame holds eight at most. 123# is a data frame of length 0,
  // 123#1122 one of length 2.
  if (rest.size() % 2 != 0 || rest.size() > 16) return false;
  for (size_t i = 0; i < rest.size(); i += 2) {
    const int hi = hex_digit(rest[i]);
    const int lo = hex_digit(rest[i + 1]);
    if (hi < 0 || lo < 0) return false;
    f.data[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  f.dlc = static_cast<uint8_t>(rest.size() / 2);
  out = f;
  return true;
}

}  // namespace sim
