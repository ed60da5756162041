// SharedSlot<T>: a shared_ptr that threads read and replace.
//
// Not std::atomic<std::shared_ptr<T>>: libstdc++ 12's lets go of its inner
// lock after a load with a relaxed write, so the pointer a load read is not
// ordered before the next store's write of it (a data race by the memory
// model, which ThreadSanitizer reports). Here a mutex is held just to copy
// or swap the pointer; a replaced object goes after the lock is let go.
//
//   SharedSlot<const Config> slot;
//   slot.Store(std::make_shared<const Config>(c));
//   if (std::shared_ptr<const Config> cur = slot.Load()) ...
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zelc {

template <class T>
class SharedSlot {
 public:
  // Constant-initialised, so a slot at namespace scope is ready before any
  // other static's constructor may use it.
  constexpr SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard l(mu_);
    return p_;
  }
  void Store(std::shared_ptr<T> p) {
    {
      std::lock_guard l(mu_);
      p_.swap(p);
    }
  }  // the replaced value's last owner may run its destructor here

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace zelc
