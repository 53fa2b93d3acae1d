// Error values with stable upper-case codes, and Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cadrem {

// An error is a stable code ("PAIRING_INVITATION_EXPIRED"), an optional detail and an optional
// wrapped cause. text() is "CODE", "CODE: detail" or "CODE: <cause text>". A joined error holds
// several members; its text is theirs joined by "\n" and is() finds any member's code.
class Error {
 public:
  explicit Error(std::string code);
  Error(std::string code, std::string detail);

  // "CODE: <cause text>", with the cause kept so that is() still finds it.
  static Error wrap(std::string code, Error cause);
  // Several causes in one value; a single member is returned as it is.
  static Error join(std::vector<Error> members);

  // The code of this error (for a joined error, the first member's).
  const std::string& code() const;
  const std::string& detail() const;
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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string code) {
  return std::unexpected(Error(std::move(code)));
}
inline std::unexpected<Error> fail(std::string code, std::string detail) {
  return std::unexpected(Error(std::move(code), std::move(detail)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_wrap(std::string code, Error cause) {
  return std::unexpected(Error::wrap(std::move(code), std::move(cause)));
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
