// NoDestructor<T>: process-wide state that is built once and never destroyed.
//
// The tool abandons background threads at exit, so nothing they may touch is
// ever destroyed: state that lives for the whole process is held in one of
// these (or leaked on purpose).
#ifndef VUNE_BASE_NO_DESTRUCTOR_H_
#define VUNE_BASE_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace vune {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  const T& operator*() const { return *get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Defines `const Error& NAME()` returning one error value made on first call
// and never destroyed; packages call their accessors from their Init() so the
// values exist from start-up. Use in a .cc file inside the package namespace.
#define VUNE_DEFINE_ERROR(NAME, TEXT)                              \
  const ::vune::Error& NAME() {                                     \
    static const ::vune::Error* e = new ::vune::Error(::vune::Error::New(TEXT)); \
    return *e;                                                      \
  }

}  // namespace vune

#endif  // VUNE_BASE_NO_DESTRUCTOR_H_
