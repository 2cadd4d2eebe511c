// A first-in first-out queue on one ring buffer that grows and never
// shrinks: a copy assigned over it reuses its storage, so a board restored
// again and again from one snapshot allocates nothing for its queues.
#pragma once

#include <cstddef>
#include <vector>

namespace sim {

template <class T>
class Fifo {
 public:
  Fifo() = default;
  Fifo(const Fifo &o) { *this = o; }
  Fifo &operator=(const Fifo &o) {
    if (this == &o) return *this;
    if (ring_.size() < o.count_) ring_.resize(o.count_);
    for (size_t i = 0; i < o.count_; ++i) ring_[i] = o.at(i);
    head_ = 0;
    count_ = o.count_;
    return *this;
  }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const T &front() const { return ring_[head_]; }
  void pop_front() {
    head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
    --count_;
  }
  void push_back(const T &v) {
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) % ring_.size()] = v;
    ++count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  const T &at(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void grow() {
    std::vector<T> bigger(ring_.empty() ? 16 : 2 * ring_.size());
    for (size_t i = 0; i < count_; ++i) bigger[i] = at(i);
    ring_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace sim
