// Output files of brenlo-sim besides the trace: candump log, value change
// dump and SVG timing diagram. Each is an observer of the board.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/trace.h"

namespace brenlo_tool {

// A buffered output file; "-" is standard output.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile &) = delete;
  OutFile &operator=(const OutFile &) = delete;
  bool open(const std::string &path, std::string &err);
  void write(const std::string &s);
  void line(const std::string &s) {
    write(s);
    write("\n");
  }
  void flush();
  bool is_open() const { return f_ != nullptr; }
  // False when something could not be written.
  bool close();

 private:
  FILE *f_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
};

// `(SECONDS) canN ID#DATA`, every frame on either bus.
class CandumpWriter : public sim::Observer {
 public:
  explicit CandumpWriter(OutFile &out) : out_(out) {}
  void on_can(sim::Time t, int bus, sim::CanDir, const sim::CanFrame &f) override;

 private:
  OutFile &out_;
};

// Value change dump: every labelled pin, the light colours, the fan compare
// values, every timer channel's compare value and run state, and a mark per
// CAN frame with its identifier.
class VcdWriter : public sim::Observer {
 public:
  explicit VcdWriter(OutFile &out);
  void on_reset(sim::Time t, sim::ResetCause) override;
  void on_input(sim::Time t, std::string_view label, int level) override;
  void on_pin(sim::Time t, std::string_view label, char state) override;
  void on_light(sim::Time t, int gun, std::string_view colours) override;
  void on_pwm(sim::Time t, int fan, int compare) override;
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;
  void on_channel(sim::Time t, int timer, int channel, bool running, uint32_t compare) override;
  // Marks the end of the run (its last time stamp).
  void finish(sim::Time end);

 private:
  struct Var {
    std::string code;
    int width;
    std::string value;  // last written
  };
  void header();
  void set(sim::Time t, const std::string &name, const std::string &value);
  static std::string bits(uint64_t v, int width);
  OutFile &out_;
  std::map<std::string, Var> vars_;
  std::vector<std::string> order_;
  sim::Time last_ = -1;
  bool started_ = false;
};

// Timing diagram drawn at the end of the run.
class SvgWriter : public sim::Observer {
 public:
  SvgWriter();
  void on_reset(sim::Time t, sim::ResetCause c) override;
  void on_input(sim::Time t, std::string_view label, int level) override;
  void on_pin(sim::Time t, std::string_view label, char state) override;
  void on_light(sim::Time t, int gun, std::string_view colours) override;
  void on_pwm(sim::Time t, int fan, int compare) override;
  void on_can(sim::Time t, int bus, sim::CanDir dir, const sim::CanFrame &f) override;
  void on_can_error(sim::Time t, int bus, std::string_view kind) override;
  void on_error_handler(sim::Time t) override;
  // The whole picture, from 0 to `end`.
  std::string render(sim::Time end, const std::string &title) const;
  // The run's planned length: from then on only what a pixel column of the
  // picture can show is kept, so memory stays bounded however long the run.
  void set_span(sim::Time end);
  // Drawing width of the time axis, in pixels.
  static constexpr double kWidth = 1100;

 private:
  struct Change {
    sim::Time t;
    std::string value;
  };
  struct Mark {
    sim::Time t;
    std::string text;
    bool tx;
  };
  void add(std::vector<Change> &row, sim::Time t, std::string value);
  void add(std::vector<Mark> &marks, Mark m);
  int64_t column(sim::Time t) const;
  std::map<std::string, std::vector<Change>> rows_;
  std::map<int, std::vector<Mark>> can_;
  std::vector<std::pair<sim::Time, std::string>> resets_;
  sim::Time span_ = 0;  // 0: keep everything
};

// Where a run's outputs go; an empty path leaves that output out.
struct OutputPaths {
  std::string trace, candump, vcd, svg;
};

// The observers of one run, with their files.
struct Outputs {
  OutFile trace_file, candump_file, vcd_file;
  std::unique_ptr<sim::TraceWriter> trace;
  std::unique_ptr<CandumpWriter> candump;
  std::unique_ptr<VcdWriter> vcd;
  std::unique_ptr<SvgWriter> svg;
  std::string svg_path;

  // Every file is opened (the SVG's tried) now, so that a bad path fails
  // before anything is simulated.
  bool open(const OutputPaths &paths, std::string &err);
  void attach();
  void detach();
  bool finish(sim::Time end, const std::string &title, std::string &err);
};

}  // namespace brenlo_tool
