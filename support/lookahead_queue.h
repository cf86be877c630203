// The last few items a walk met, held in the walk's order while what each
// needs is fetched from memory: the walk asks for an item's records, puts
// the item in, and takes out the oldest (whose records have come by then)
// to work on it when the queue is full; at the walk's end the rest come
// out, oldest first.  The items are worked on in the walk's order all the
// same, so a queue serves a walk whose work on one item changes no other.
#pragma once

#include <cstdint>

template <typename T, uint32_t N>
class lookahead_queue {
  static_assert(N != 0);

 public:
  bool empty() const { return waiting_ == 0; }
  bool full() const { return waiting_ == N; }
  // The oldest item; the queue is not empty.
  T oldest() const { return items_[first_]; }
  // How many items wait, and the Ith oldest of them (I below that).
  uint32_t waiting() const { return waiting_; }
  T at(uint32_t i) const { return items_[(first_ + i) % N]; }
  // Puts ITEM in behind the others; the queue is not full.
  void put(T item) {
    items_[(first_ + waiting_) % N] = item;
    waiting_++;
  }
  // Takes the oldest item out; the queue is not empty.
  T take() {
    T item = items_[first_];
    first_ = (first_ + 1) % N;
    waiting_--;
    return item;
  }

 private:
  T items_[N];
  uint32_t first_ = 0;
  uint32_t waiting_ = 0;
};
