// Reference-counted objects of the support library: ObjectImpl counts its
// references and deletes itself at zero; Ref<T> holds one reference and is
// null-safe; LockableObjectImpl adds a mutex of its own.
//
//   Fennix::Ref<Foo> f(new Foo);      // count 1
//   Fennix::Ref<Foo> g = f;           // count 2
//   std::lock_guard lk(*f);           // when Foo is lockable
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace Fennix {

// Interface root; ObjectImpl is its one implementation of the counting.
class Object {
 public:
  virtual void IncRef() const = 0;
  virtual void DecRef() const = 0;
  virtual std::string ToString() const = 0;
  virtual int GetRefCount() const = 0;

 protected:
  virtual ~Object() = default;
};

class ObjectImpl : public virtual Object {
 public:
  ObjectImpl() = default;
  ObjectImpl(const ObjectImpl&) : refs_(0) {}
  ObjectImpl& operator=(const ObjectImpl&) { return *this; }

  void IncRef() const override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DecRef() const override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::string ToString() const override { return "Fennix::ObjectImpl"; }
  int GetRefCount() const override { return refs_.load(std::memory_order_relaxed); }

 protected:
  ~ObjectImpl() override = default;

 private:
  mutable std::atomic<int> refs_{0};
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->IncRef();
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->IncRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& o) : p_(o.get()) {
    if (p_) p_->IncRef();
  }
  ~Ref() {
    if (p_) p_->DecRef();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset(T* p = nullptr) { *this = Ref(p); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const Ref& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> MakeRef(A&&... a) {
  return Ref<T>(new T(std::forward<A>(a)...));
}

namespace System {

// Adds a mutex to an object; lock()/unlock() make it a BasicLockable.
class LockableObjectImpl {
 public:
  virtual void Lock() const { mu_.lock(); }
  virtual void Unlock() const { mu_.unlock(); }
  virtual bool TryLock() const { return mu_.try_lock(); }
  void lock() const { Lock(); }
  void unlock() const { Unlock(); }
  bool try_lock() const { return TryLock(); }

 protected:
  virtual ~LockableObjectImpl() = default;

 private:
  mutable std::recursive_mutex mu_;
};

// A plain mutex value, usable where the library asks for MutexValue.
class MutexValue {
 public:
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

}  // namespace System
}  // namespace Fennix
