// The records of a sharing session's configuration: the shared services, the joiner's grant,
// change requests and the whole state. They travel as JSON between the two sides and to the page;
// every key is always written, in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"

namespace cadrem::networkconfig {

inline constexpr std::string_view kProtocol = "cadrem.network.config.v1";
inline constexpr int64_t kMaxConnections = 32;
inline constexpr int64_t kMaxIdleSeconds = 86'400;
inline constexpr size_t kMaxNameBytes = 128;

struct Service {
  std::string target;  // fixed for the life of the service
  std::string name;
  bool paused = false;
  int64_t max_connections = kMaxConnections;
  int64_t idle_seconds = 0;  // 0: no idle time-out
  friend bool operator==(const Service&, const Service&) = default;
};

struct Grant {
  bool enabled = false;
  bool direct = false;  // a permitted edit applies at once instead of waiting for a decision
  bool pause = true;
  bool name = true;
  bool limits = true;
  int64_t max_connections = kMaxConnections;
  int64_t max_idle_seconds = 3'600;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// What a request asks. Its text travels as "kind"; a text this side does not know reads as
// kUnknown, which every step refuses.
enum class RequestKind { kUnknown, kEdit, kGrant, kDecision, kPermission, kWithdraw, kLocalPause };

// "edit", "grant", "decision", "permission", "withdraw", "local-pause"; empty for kUnknown.
std::string_view kind_text(RequestKind kind);
RequestKind request_kind(std::string_view text);

struct Request {
  std::string id;
  RequestKind kind = RequestKind::kUnknown;
  uint64_t version = 0;
  uint64_t grant_version = 0;
  int64_t index = 0;
  Service service;
  Grant grant;
  bool approve = false;
  std::string request_id;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Snapshot {
  // Filled only in the joiner's view; null everywhere else.
  std::optional<std::vector<int64_t>> local_paused;
  std::string protocol;
  bool supported = false;
  uint64_t version = 0;
  uint64_t grant_version = 0;
  Grant grant;
  std::vector<Service> services;
  std::vector<Request> pending;
  std::string result;
  std::string result_id;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

void write_json(json::Writer& w, const Service& s);
void write_json(json::Writer& w, const Grant& g);
void write_json(json::Writer& w, const Request& r);
void write_json(json::Writer& w, const Snapshot& s);

// Readers ignore members they do not know and take null for an empty list or an absent value.
Status read_json(json::Reader& r, Service& out);
Status read_json(json::Reader& r, Grant& out);
Status read_json(json::Reader& r, Request& out);
Status read_json(json::Reader& r, Snapshot& out);

template <typename T>
std::string to_json(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.str();
}
// Exactly one record, nothing after it but white space.
template <typename T>
Result<T> from_json(ByteView data) {
  T v;
  CADREM_TRY(json::decode_strict(data, [&](json::Reader& r) { return read_json(r, v); }));
  return v;
}
template <typename T>
Result<T> from_json(std::string_view data) {
  return from_json<T>(as_bytes(data));
}

}  // namespace cadrem::networkconfig
