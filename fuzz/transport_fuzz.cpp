// Feeds one request to the loopback transport's HTTP parser, set up as the transport sets it up:
// Beast's request parser with a string body, an 8 KiB header limit and no body limit until the
// header is read, then the call body's limit. The bytes arrive in two pieces (the first input
// byte says where the socket cut them). After the header, the fields the transport judges a
// request by are read as it reads them.
#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "desktop/desktopcontrol/transport.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace cadrem::desktopcontrol;

constexpr size_t kHeaderBytes = 8 * 1024;  // as transport.cpp

using Parser = http::request_parser<http::string_body>;

// Hands `parser` the bytes in `buffer` until it needs more, is done with the part it was asked
// for, or fails. Like Beast's read, which calls put with what it has buffered.
bool feed(Parser& parser, std::string& buffer, bool header_only) {
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done()) return true;
    if (buffer.empty()) return true;
    beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    buffer.erase(0, used);
    if (ec == http::error::need_more) return true;
    if (ec) return false;
    if (used == 0) return true;
  }
}

size_t count(const http::request<http::string_body>& req, http::field f) {
  auto [first, last] = req.equal_range(f);
  return static_cast<size_t>(std::distance(first, last));
}

std::string single(const http::request<http::string_body>& req, std::string_view name) {
  auto [first, last] = req.equal_range(beast::string_view(name.data(), name.size()));
  if (first == last || std::next(first) != last) return {};
  return std::string(first->value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = std::min<size_t>(data[0] * 16u, size - 1);
  std::string first(reinterpret_cast<const char*>(data + 1), cut);
  std::string second(reinterpret_cast<const char*>(data + 1 + cut), size - 1 - cut);

  Parser parser;
  parser.header_limit(kHeaderBytes);
  parser.body_limit(boost::none);
  std::string buffer = first;
  if (!feed(parser, buffer, true)) return 0;
  if (!parser.is_header_done()) {
    buffer += second;
    second.clear();
    if (!feed(parser, buffer, true) || !parser.is_header_done()) return 0;
  }

  const auto& req = parser.get();
  (void)count(req, http::field::host);
  (void)count(req, http::field::origin);
  std::string_view target(req.target().data(), req.target().size());
  (void)single(req, "Host");
  (void)single(req, kTokenHeader);
  (void)single(req, kVideoHeader);
  (void)single(req, "Sec-Fetch-Site");
  size_t q = target.find_first_of("?#");
  (void)target.substr(0, q).starts_with("/video/");
  if (req.method() == http::verb::post && target.starts_with("/rpc/")) (void)target.substr(5);

  auto length = parser.content_length();
  if (length && *length > kMaxCallBody) return 0;
  parser.body_limit(kMaxCallBody);
  buffer += second;
  if (!feed(parser, buffer, false)) return 0;
  if (parser.is_done()) {
    const std::string& body = parser.get().body();
    if (body.size() > kMaxCallBody) std::abort();
    if (length && body.size() != *length) std::abort();
  }
  return 0;
}
