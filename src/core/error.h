// Error values with stable upper-case codes, and Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cadrem {

// An error is a stable code ("PAIRING_INVITATION_EXPIRED"), an optional detail and an optional
// wrapped cause. text() is "CODE", "CODE: detail" or "CODE: <cause text>"; a detail that is given
// keeps its separator even when empty ("CODE: "). A joined error holds several members; its text
// is theirs joined by "\n" and is() finds any member's code.
class Error {
 public:
  explicit Error(std::string_view code);
  Error(std::string_view code, std::string detail);

  // "CODE: <cause text>", with the cause kept so that is() still finds it.
  static Error wrap(std::string_view code, Error cause);
  // Several causes in one value; a single member is returned as it is.
  static Error join(std::vector<Error> members);

  // The code of this error (for a joined error, the first member's).
  const std::string& code() const;
  // Empty both when no detail was given and when an empty one was.
  const std::string& detail() const;
  bool has_detail() const;
  std::string text() const;
  // True when this error, a cause down its chain or any joined member carries `code`.
  bool is(std::string_view code) const;
  const Error* cause() const;
  const std::vector<Error>& members() const;
  bool joined() const;

  friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or the error that kept it from being made. Dropping one unread is a build error: a
// caller that truly cannot act on it says so through ignore_result (core/ignore.h) and why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

// Error codes are declared as `inline constexpr std::string_view kName = "CODE";`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view code) {
  return std::unexpected(Error(code));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view code, std::string detail) {
  return std::unexpected(Error(code, std::move(detail)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
[[nodiscard]] inline std::unexpected<Error> fail_wrap(std::string_view code, Error cause) {
  return std::unexpected(Error::wrap(code, std::move(cause)));
}
inline Status ok() { return {}; }

// Propagates the error of an expression yielding Result/Status.
#define CADREM_TRY(expr)                                    \
  do {                                                      \
    if (auto _cadrem_r = (expr); !_cadrem_r) {              \
      return std::unexpected(std::move(_cadrem_r).error()); \
    }                                                       \
  } while (0)

#define CADREM_CONCAT_INNER(a, b) a##b
#define CADREM_CONCAT(a, b) CADREM_CONCAT_INNER(a, b)
// CADREM_ASSIGN(auto x, expr): binds the value or returns the error.
#define CADREM_ASSIGN(decl, expr) CADREM_ASSIGN_IMPL(CADREM_CONCAT(_cadrem_a, __LINE__), decl, expr)
#define CADREM_ASSIGN_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

}  // namespace cadrem
