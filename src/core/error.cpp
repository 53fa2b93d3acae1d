/*
 * Holds an error's data in an immutable block behind a shared pointer, so copies of an Error share
 * it. The constructors, wrap and join each fill a new block and then freeze it as const; text()
 * and is() walk it recursively through the cause or the members. An Error that was moved from has
 * no block, and the accessors treat it as empty.
 */
#include "core/error.h"

#include <optional>

namespace cadrem {

struct Error::Impl {
  std::string code;
  std::optional<std::string> detail;
  std::unique_ptr<Error> cause;
  std::vector<Error> members;
};

namespace {
const std::string& empty_string() {
  // code() and detail() return references, so the empty case needs an object that outlives the
  // call.
  static const std::string s;
  return s;
}
const std::vector<Error>& empty_members() {
  static const std::vector<Error> v;
  return v;
}
}  // namespace

Error::Error(std::string_view code) {
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl_ = std::move(impl);
}

Error::Error(std::string_view code, std::string detail) {
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->detail = std::move(detail);
  impl_ = std::move(impl);
}

Error Error::wrap(std::string_view code, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->cause = std::make_unique<Error>(std::move(cause));
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::join(std::vector<Error> members) {
  if (members.size() == 1) return std::move(members.front());
  auto impl = std::make_shared<Impl>();
  // An empty list gives an error with an empty code, for which joined() is false.
  if (!members.empty()) impl->code = members.front().code();
  impl->members = std::move(members);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

const std::string& Error::code() const { return impl_ ? impl_->code : empty_string(); }
const std::string& Error::detail() const {
  return impl_ && impl_->detail ? *impl_->detail : empty_string();
}
bool Error::has_detail() const { return impl_ && impl_->detail.has_value(); }

std::string Error::text() const {
  if (!impl_) return {};
  // Members come first: the code of a joined error is only a copy of its first member's and would
  // otherwise be printed alone.
  if (!impl_->members.empty()) {
    std::string out;
    for (size_t i = 0; i < impl_->members.size(); ++i) {
      if (i) out += '\n';
      out += impl_->members[i].text();
    }
    return out;
  }
  // The constructors and wrap set a cause or a detail, not both, so the order of these two checks
  // loses nothing.
  if (impl_->cause) return impl_->code + ": " + impl_->cause->text();
  if (impl_->detail) return impl_->code + ": " + *impl_->detail;
  return impl_->code;
}

bool Error::is(std::string_view code) const {
  if (!impl_) return false;
  if (!impl_->members.empty()) {
    for (const auto& m : impl_->members)
      if (m.is(code)) return true;
    return false;
  }
  if (impl_->code == code) return true;
  return impl_->cause && impl_->cause->is(code);
}

const Error* Error::cause() const { return impl_ ? impl_->cause.get() : nullptr; }
const std::vector<Error>& Error::members() const {
  return impl_ ? impl_->members : empty_members();
}
bool Error::joined() const { return impl_ && !impl_->members.empty(); }

}  // namespace cadrem
