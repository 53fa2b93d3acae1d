// The one table of the service's bound methods. A row is {name, decode the JSON argument array
// into typed parameters, handler, encode the reply, flags}; the table is sorted by name and a
// duplicate name fails at start-up. The window shell and the loopback transport carry only
// {method, arguments}: the reply is JSON, or the error whose text rejects the call. A row's
// handler is bound, when it is registered, to the context of its concern (contexts.h): the
// pieces of the service it needs and nothing else.
//
// Nothing here logs an argument or a result: passwords and tokens pass through.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "desktop/desktopcontrol/errors.h"

namespace cadrem::desktopcontrol {

// The largest argument array, as JSON, that any method admits: a camera frame of 3 MiB (the
// largest single argument) with room for the array and for the escapes of the smaller ones.
inline constexpr size_t kMaxCallArguments = 4 * 1024 * 1024;

enum MethodFlags : uint32_t {
  kNoFlags = 0,
  // The startup gate is checked before the arguments are even decoded.
  kRequiresAccess = 1,
};

// A row's decoded parameters or reply, erased. It has no converting constructor: libc++'s
// std::expected of a bare std::any cannot be declared (its constraints depend on themselves), and
// the lock check parses this table with libc++.
class MethodValue {
 public:
  MethodValue() = default;
  template <typename T>
  static MethodValue of(T value) {
    MethodValue v;
    v.value_ = std::move(value);
    return v;
  }
  template <typename T>
  T as() const {
    return std::any_cast<T>(value_);
  }

 private:
  std::any value_;
};

struct MethodRow {
  std::string_view name;
  std::function<Result<MethodValue>(std::string_view arguments)> decode;
  std::function<Result<MethodValue>(MethodValue& parameters)> handler;
  std::function<std::string(const MethodValue& reply)> encode;
  uint32_t flags = kNoFlags;
};

class MethodTable {
 public:
  void add(MethodRow row) { rows_.push_back(std::move(row)); }
  // Sorts the rows; a name given twice is "DESKTOP_METHOD_DUPLICATE" with the name.
  Status finish();
  const MethodRow* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

 private:
  std::vector<MethodRow> rows_;
};

// Argument readers for the parameter types handlers take.
Status decode_argument(json::Reader& r, std::string& out);
Status decode_argument(json::Reader& r, bool& out);
Status decode_argument(json::Reader& r, int64_t& out);
Status decode_argument(json::Reader& r, SecretBytes& out);
Status decode_argument(json::Reader& r, std::vector<std::string>& out);

// Reply writers; a record type provides write_json(json::Writer&, const T&).
inline void write_json(json::Writer& w, const std::string& s) { w.string(s); }
inline void write_json(json::Writer& w, bool b) { w.boolean(b); }

namespace detail {

template <typename... A, size_t... I>
Status decode_all(json::Reader& r, std::tuple<A...>& out, std::index_sequence<I...>) {
  Status st = ok();
  [[maybe_unused]] auto one = [&](auto& slot, size_t index) {
    if (!st) return;
    auto more = r.next_item();
    if (!more || !*more) {
      st = fail(kArgumentsDecode, "argument " + std::to_string(index) + " missing");
      return;
    }
    if (auto d = decode_argument(r, slot); !d) {
      st = fail(kArgumentsDecode, "argument " + std::to_string(index) + ": " + d.error().code());
    }
  };
  (one(std::get<I>(out), I), ...);
  return st;
}

// The row's decode, handler and encode around `call`, which takes the decoded parameters.
template <typename R, typename... A, typename Call>
MethodRow make_row(std::string_view name, uint32_t flags, Call call) {
  using Params = std::tuple<std::decay_t<A>...>;
  MethodRow row;
  row.name = name;
  row.flags = flags;
  row.decode = [](std::string_view text) -> Result<MethodValue> {
    auto params = std::make_shared<Params>();
    json::Reader r(text);
    Status st = r.begin_array();
    if (st) st = detail::decode_all(r, *params, std::index_sequence_for<A...>{});
    if (st) {
      auto more = r.next_item();
      if (!more) {
        st = std::unexpected(more.error());
      } else if (*more) {
        st = fail(kArgumentsDecode, "too many arguments");
      }
    }
    if (st) st = r.finish();
    if (!st) {
      if (st.error().is(kArgumentsDecode)) return std::unexpected(st.error());
      return fail(kArgumentsDecode, st.error().code());
    }
    return MethodValue::of(params);
  };
  row.handler = [call](MethodValue& value) -> Result<MethodValue> {
    auto params = value.as<std::shared_ptr<Params>>();
    auto result = std::apply([&](auto&... p) { return call(std::move(p)...); }, *params);
    if (!result) return std::unexpected(result.error());
    if constexpr (std::is_void_v<R>) {
      return MethodValue();
    } else {
      return MethodValue::of(std::make_shared<R>(std::move(*result)));
    }
  };
  row.encode = [](const MethodValue& reply) -> std::string {
    if constexpr (std::is_void_v<R>) {
      (void)reply;  // a method without a reply answers null
      return "null";
    } else {
      json::Writer w;
      write_json(w, *reply.as<std::shared_ptr<R>>());
      return w.str();
    }
  };
  return row;
}

}  // namespace detail

// A row for a handler taking its concern's context and typed parameters; the context outlives
// the table.
template <typename C, typename R, typename... A>
MethodRow method(std::string_view name, Result<R> (*fn)(C&, A...), std::type_identity_t<C>& ctx,
                 uint32_t flags = kNoFlags) {
  C* c = &ctx;
  return detail::make_row<R, A...>(name, flags,
                                   [fn, c](auto&&... p) { return fn(*c, std::move(p)...); });
}

// A row for a handler that needs nothing but its parameters.
template <typename R, typename... A>
MethodRow method(std::string_view name, Result<R> (*fn)(A...), uint32_t flags = kNoFlags) {
  return detail::make_row<R, A...>(name, flags, [fn](auto&&... p) { return fn(std::move(p)...); });
}

}  // namespace cadrem::desktopcontrol
