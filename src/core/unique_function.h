// A callable that owns what it captures and moves but never copies: the standard one where the
// library has it, otherwise a small stand-in (libc++ 16, which the fuzz build uses, lacks it).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace cadrem {

#if defined(__cpp_lib_move_only_function)

template <class Signature>
using UniqueFunction = std::move_only_function<Signature>;

#else

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
           std::is_invocable_r_v<R, std::decay_t<F>&, Args...>) UniqueFunction(F&& f)
      : impl_(std::make_unique<Model<std::decay_t<F> > >(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

#endif

}  // namespace cadrem
