// Decodes one call's arguments through the method table, as the loopback transport and the window
// hand them to the service: the first byte picks the row (or, at 0xff, the name is read from the
// input up to a NUL), the rest is the JSON body. Every row the service binds is here, with its
// handler's parameter types (method_rows.inc, generated from the method files at configure time);
// the handlers themselves act on the computer, so only the decode step runs. A decoded call must
// be one JSON array of exactly the row's arity; a refused one says
// "DESKTOP_METHOD_ARGUMENTS_INVALID".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/method_arguments.h"
#include "desktop/desktopcontrol/method_table.h"
#include "terminal/portcheck/portcheck.h"

namespace {

using namespace cadrem;
using namespace cadrem::desktopcontrol;

// A handler with the row's parameters that never runs.
template <typename... A>
Status stub(A...) {
  return ok();
}

struct Row {
  std::string_view name;
  size_t arity;
};

struct Table {
  MethodTable table;
  std::vector<Row> rows;
  Table() {
#define ROW(name, flags, ...) add<__VA_ARGS__>(name, flags);
#include "method_rows.inc"
#undef ROW
    if (!table.finish()) std::abort();
  }
  template <typename... A>
  void add(std::string_view name, uint32_t flags) {
    table.add(method(name, &stub<A...>, flags));
    rows.push_back({name, sizeof...(A)});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Table t;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view name;
  size_t arity = 0;
  if (data[0] == 0xff) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    name = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  } else {
    const Row& row = t.rows[data[0] % t.rows.size()];
    name = row.name;
    arity = row.arity;
  }
  const MethodRow* row = t.table.find(name);
  if (row == nullptr) return 0;
  if (data[0] == 0xff) {
    for (const Row& r : t.rows) {
      if (r.name == name) arity = r.arity;
    }
  }
  auto params = row->decode(input);
  if (!params) {
    if (!params.error().is(kArgumentsDecode)) std::abort();
    return 0;
  }
  auto tree = json::parse(input, 100000);
  if (!tree || tree->type != json::Type::kArray || tree->items.size() != arity) std::abort();
  return 0;
}
