// Board snapshots: the whole simulated board at one virtual instant, saved
// from the host between two runs and put back bit for bit.
//
// Saved: the firmware's memory, the firmware fiber's context and the used
// part of its stack, the kernel's run state (clock, event queue, interrupt
// controller, reset state), every model, the outside world and the fault
// injection state. Not saved: what belongs to the host: the kernel's
// observers and hooks, the host's own context, whether calls are logged.
//
// Every stateful object registers itself once, where it is defined
// (snapshot_object); a snapshot holds one copy of each, taken by copy
// construction the first time and by copy assignment after that, and
// restoring is copy assignment back: the objects keep their addresses, and
// their containers their storage, so restoring allocates nothing.
//
// Copies are plain: what an object derives from its state (a cache, a memo,
// a table outside it) it works out again in its `post_restore()`, which the
// restore calls on every object that has one once all of them are back.
//
// The native CPU only: the emulated one keeps the image's state inside the
// engine, and save_board refuses it.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "time.h"

namespace sim {

// One piece of board state, saved into a copy the snapshot owns.
class SnapshotPart {
 public:
  virtual ~SnapshotPart() = default;
  virtual void *make() const = 0;  // a new copy of the state now
  virtual void save(void *copy) const = 0;
  virtual void restore(const void *copy) const = 0;
  virtual void drop(void *copy) const = 0;
  // After every part is restored.
  virtual void post_restore() const {}
};

template <class T, class = void>
struct HasPostRestore : std::false_type {};
template <class T>
struct HasPostRestore<T, std::void_t<decltype(std::declval<T &>().post_restore())>> : std::true_type {};

// Registers a part for every snapshot; parts live as long as the program.
void add_snapshot_part(const SnapshotPart *part);

template <class T>
class CopyPart final : public SnapshotPart {
 public:
  explicit CopyPart(T &obj) : obj_(&obj) {}
  void *make() const override { return new T(*obj_); }
  void save(void *copy) const override { *static_cast<T *>(copy) = *obj_; }
  void restore(const void *copy) const override { *obj_ = *static_cast<const T *>(copy); }
  void drop(void *copy) const override { delete static_cast<T *>(copy); }
  void post_restore() const override {
    if constexpr (HasPostRestore<T>::value) obj_->post_restore();
  }

 private:
  T *obj_;
};

// An object saved and restored whole, by copy.
template <class T>
void snapshot_object(T &obj) {
  add_snapshot_part(new CopyPart<T>(obj));
}

// Registers at static initialisation: `SnapshotObject snap_x(g_x);`.
struct SnapshotObject {
  template <class T>
  explicit SnapshotObject(T &obj) {
    snapshot_object(obj);
  }
};

// State gathered from several places (or not copyable whole) into an S:
// `save` fills it, `restore` puts it back; neither may allocate once S has
// been filled before.
template <class S>
class StatePart final : public SnapshotPart {
 public:
  using Save = void (*)(S &);
  using Restore = void (*)(const S &);
  StatePart(Save save, Restore restore) : save_(save), restore_(restore) {}
  void *make() const override {
    auto *s = new S();
    save_(*s);
    return s;
  }
  void save(void *copy) const override { save_(*static_cast<S *>(copy)); }
  void restore(const void *copy) const override { restore_(*static_cast<const S *>(copy)); }
  void drop(void *copy) const override { delete static_cast<S *>(copy); }

 private:
  Save save_;
  Restore restore_;
};

template <class S>
void snapshot_state(void (*save)(S &), void (*restore)(const S &)) {
  add_snapshot_part(new StatePart<S>(save, restore));
}

class Snapshot {
 public:
  Snapshot();
  ~Snapshot();
  Snapshot(Snapshot &&) noexcept;
  Snapshot &operator=(Snapshot &&) noexcept;
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;

  // Nothing saved into it yet.
  bool empty() const;
  // The virtual instant it holds.
  Time time() const;
  // Bytes of the firmware fiber's stack it holds.
  size_t stack_bytes() const;

  struct Impl;

 private:
  friend void save_board(Snapshot &s);
  friend void restore_board(const Snapshot &s);
  std::unique_ptr<Impl> impl_;
};

// Refused (std::logic_error) from inside the firmware and on the emulated CPU.
void save_board(Snapshot &s);
// The board then runs on exactly as it did from the save. Refused
// (std::logic_error) for an empty snapshot and from inside the firmware.
void restore_board(const Snapshot &s);

}  // namespace sim
