/*
 * Turns the configuration records into JSON and back. Each record has a writer and a reader that
 * must agree on the key names; a snapshot's pair calls those for grants, services and requests,
 * and a request's pair calls those for a service and a grant. Request kinds are text only here,
 * translated through one table. Readers fill the caller's object in place, so keys that don't
 * appear leave its members as they were, and a failure part way can leave some members already
 * changed.
 */
#include "terminal/networkconfig/records.h"

#include <utility>

namespace cadrem::networkconfig {

namespace {
// Serves both directions, so a new kind needs just one entry here. kUnknown has none: it is what a
// failed lookup gives.
constexpr std::pair<RequestKind, std::string_view> kKindTexts[] = {
    {RequestKind::kEdit, "edit"},         {RequestKind::kGrant, "grant"},
    {RequestKind::kDecision, "decision"}, {RequestKind::kPermission, "permission"},
    {RequestKind::kWithdraw, "withdraw"}, {RequestKind::kLocalPause, "local-pause"},
};
}  // namespace

// The view points at string literals, so it stays valid after the call. A kind without an entry
// gives an empty view.
std::string_view kind_text(RequestKind kind) {
  for (const auto& [k, text] : kKindTexts) {
    if (k == kind) return text;
  }
  return {};
}

// The match is exact, case included: "edit" is found, "Edit" becomes kUnknown.
RequestKind request_kind(std::string_view text) {
  for (const auto& [k, known] : kKindTexts) {
    if (known == text) return k;
  }
  return RequestKind::kUnknown;
}

// Members come out in the order of these calls, and the authority test compares the full text, so
// moving one changes the expected output.
void write_json(json::Writer& w, const Service& s) {
  w.begin_object()
      .member("target", s.target)
      .member("name", s.name)
      .member("paused", s.paused)
      .member("maxConnections", s.max_connections)
      .member("idleSeconds", s.idle_seconds)
      .end_object();
}

void write_json(json::Writer& w, const Grant& g) {
  w.begin_object()
      .member("enabled", g.enabled)
      .member("direct", g.direct)
      .member("pause", g.pause)
      .member("name", g.name)
      .member("limits", g.limits)
      .member("maxConnections", g.max_connections)
      .member("maxIdleSeconds", g.max_idle_seconds)
      .end_object();
}

// The service and grant are written for every kind, also for a withdrawal that uses neither.
void write_json(json::Writer& w, const Request& r) {
  w.begin_object()
      .member("id", r.id)
      .member("kind", kind_text(r.kind))
      .member("version", r.version)
      .member("grantVersion", r.grant_version)
      .member("index", r.index);
  w.key("service");
  write_json(w, r.service);
  w.key("grant");
  write_json(w, r.grant);
  w.member("approve", r.approve).member("requestId", r.request_id).end_object();
}

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object().key("localPaused");
  // No list and an empty list are different: the first is written as null, the second as []. The
  // services and pending lists below have no such absent state and are always arrays.
  if (s.local_paused) {
    w.begin_array();
    for (int64_t i : *s.local_paused) w.number(i);
    w.end_array();
  } else {
    w.null();
  }
  w.member("protocol", s.protocol)
      .member("supported", s.supported)
      .member("version", s.version)
      .member("grantVersion", s.grant_version);
  w.key("grant");
  write_json(w, s.grant);
  w.key("services").begin_array();
  for (const auto& svc : s.services) write_json(w, svc);
  w.end_array().key("pending").begin_array();
  for (const auto& p : s.pending) write_json(w, p);
  w.end_array().member("result", s.result).member("resultId", s.result_id).end_object();
}

Status read_json(json::Reader& r, Service& out) {
  // Null counts as success and leaves `out` as the caller passed it. The other record readers do
  // the same.
  if (r.try_null()) return ok();
  return json::read_object(
      r,
      {{"target", [&](json::Reader& x) { return json::read(x, out.target); }},
       {"name", [&](json::Reader& x) { return json::read(x, out.name); }},
       {"paused", [&](json::Reader& x) { return json::read(x, out.paused); }},
       {"maxConnections", [&](json::Reader& x) { return json::read(x, out.max_connections); }},
       {"idleSeconds", [&](json::Reader& x) { return json::read(x, out.idle_seconds); }}},
      true);
}

Status read_json(json::Reader& r, Grant& out) {
  if (r.try_null()) return ok();
  return json::read_object(
      r,
      {{"enabled", [&](json::Reader& x) { return json::read(x, out.enabled); }},
       {"direct", [&](json::Reader& x) { return json::read(x, out.direct); }},
       {"pause", [&](json::Reader& x) { return json::read(x, out.pause); }},
       {"name", [&](json::Reader& x) { return json::read(x, out.name); }},
       {"limits", [&](json::Reader& x) { return json::read(x, out.limits); }},
       {"maxConnections", [&](json::Reader& x) { return json::read(x, out.max_connections); }},
       {"maxIdleSeconds", [&](json::Reader& x) { return json::read(x, out.max_idle_seconds); }}},
      true);
}

Status read_json(json::Reader& r, Request& out) {
  if (r.try_null()) return ok();
  return json::read_object(
      r,
      {{"id", [&](json::Reader& x) { return json::read(x, out.id); }},
       {"kind",
        [&](json::Reader& x) -> Status {
          // Read into a local first, so a value that isn't text fails without touching out.kind.
          // An unknown word isn't an error at this point; the request reads as kUnknown and
          // Authority::apply refuses it.
          std::string text;
          CADREM_TRY(json::read(x, text));
          out.kind = request_kind(text);
          return ok();
        }},
       {"version", [&](json::Reader& x) { return json::read(x, out.version); }},
       {"grantVersion", [&](json::Reader& x) { return json::read(x, out.grant_version); }},
       {"index", [&](json::Reader& x) { return json::read(x, out.index); }},
       {"service", [&](json::Reader& x) { return read_json(x, out.service); }},
       {"grant", [&](json::Reader& x) { return read_json(x, out.grant); }},
       {"approve", [&](json::Reader& x) { return json::read(x, out.approve); }},
       {"requestId", [&](json::Reader& x) { return json::read(x, out.request_id); }}},
      true);
}

Status read_json(json::Reader& r, Snapshot& out) {
  if (r.try_null()) return ok();
  return json::read_object(
      r,
      {{"localPaused",
        [&](json::Reader& x) -> Status {
          // Unlike null for a whole record, null here has an effect: it removes a list that `out`
          // already held.
          if (x.try_null()) {
            out.local_paused.reset();
            return ok();
          }
          // Filled apart from `out`, so a malformed list fails and leaves the earlier value in
          // place.
          std::vector<int64_t> v;
          CADREM_TRY(json::read(x, v));
          out.local_paused = std::move(v);
          return ok();
        }},
       {"protocol", [&](json::Reader& x) { return json::read(x, out.protocol); }},
       {"supported", [&](json::Reader& x) { return json::read(x, out.supported); }},
       {"version", [&](json::Reader& x) { return json::read(x, out.version); }},
       {"grantVersion", [&](json::Reader& x) { return json::read(x, out.grant_version); }},
       {"grant", [&](json::Reader& x) { return read_json(x, out.grant); }},
       {"services",
        [&](json::Reader& x) {
          // The lambda hands each element to the Service reader above; the pending list does the
          // same with the Request reader, which in turn reads the nested service and grant.
          return json::read_list(x, out.services,
                                 [](json::Reader& y, Service& s) { return read_json(y, s); });
        }},
       {"pending",
        [&](json::Reader& x) {
          return json::read_list(x, out.pending,
                                 [](json::Reader& y, Request& q) { return read_json(y, q); });
        }},
       {"result", [&](json::Reader& x) { return json::read(x, out.result); }},
       {"resultId", [&](json::Reader& x) { return json::read(x, out.result_id); }}},
      true);
}

}  // namespace cadrem::networkconfig
