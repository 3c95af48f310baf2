// An intrusive binary heap of objects that record their own position, so an
// object can be removed or re-keyed in O(log n) without a search, and the
// heap allocates nothing once its vector has grown to the largest count seen.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace http2 {

// `Position` is the member of T that holds the object's index in this heap
// (kAbsent when it is in none); `Before(a, b)` is true when a belongs nearer
// the top than b.
template <class T, uint32_t T::*Position, class Before>
class IntrusiveHeap {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  T* top() const { return items_.front(); }
  static bool Contains(const T& t) { return t.*Position != kAbsent; }

  void Push(T& t) {
    t.*Position = static_cast<uint32_t>(items_.size());
    items_.push_back(&t);
    Up(items_.size() - 1);
  }

  void Erase(T& t) {
    const size_t at = t.*Position;
    t.*Position = kAbsent;
    T* last = items_.back();
    items_.pop_back();
    if (at == items_.size()) return;
    items_[at] = last;
    last->*Position = static_cast<uint32_t>(at);
    Fix(at);
  }

  // Restores the order after t's key changed.
  void Update(T& t) { Fix(t.*Position); }

  void Release() { std::vector<T*>().swap(items_); }

 private:
  void Fix(size_t at) {
    if (!Up(at)) Down(at);
  }

  bool Up(size_t at) {
    const size_t start = at;
    while (at > 0) {
      const size_t parent = (at - 1) / 2;
      if (!Before()(*items_[at], *items_[parent])) break;
      Swap(at, parent);
      at = parent;
    }
    return at != start;
  }

  void Down(size_t at) {
    for (;;) {
      const size_t left = 2 * at + 1;
      if (left >= items_.size()) return;
      size_t best = left;
      if (left + 1 < items_.size() && Before()(*items_[left + 1], *items_[left])) best = left + 1;
      if (!Before()(*items_[best], *items_[at])) return;
      Swap(at, best);
      at = best;
    }
  }

  void Swap(size_t a, size_t b) {
    std::swap(items_[a], items_[b]);
    items_[a]->*Position = static_cast<uint32_t>(a);
    items_[b]->*Position = static_cast<uint32_t>(b);
  }

  std::vector<T*> items_;
};

}  // namespace http2
