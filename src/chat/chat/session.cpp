// The sync session: both members run it over one authenticated connection. Every pass offers
// what the other side may lack (the local profile, membership records, message identifiers); the
// receiving task answers each packet by queueing replies, which the next pass sends.
#include <map>

#include "chat/chat/engine.h"
#include "chat/chat/errors.h"
#include "core/ignore.h"
#include "core/task_group.h"

namespace cadrem::chat {

namespace {

constexpr int64_t kOfferBatch = 32;
constexpr size_t kMaxIds = 32;

// A message or receipt that names an epoch the conversation does not have.
Result<const Manifest*> epoch_record(const Conversations& all, const Message& m) {
  auto it = all.find(m.conversation);
  const int64_t n = it == all.end() ? 0 : static_cast<int64_t>(it->second.size());
  if (m.epoch < 1 || m.epoch > n) return fail(kErrInvalid, "epoch without a membership record");
  return &it->second[static_cast<size_t>(m.epoch - 1)];
}

}  // namespace

struct SessionMemory {
  std::map<std::string, int64_t> epochs_sent;
  std::map<std::string, int64_t> cursor;
  int64_t profile_sent = 0;
};

Error Engine::session(const Context& ctx, Wire& w, const Member& peer) {
  auto [sctx, scancel] = Context::with_cancel(ctx);
  AfterFunc closer = sctx.after_func([&w] { w.conn().close(); });
  Queue<Error> failed(1);
  TaskGroup reader;
  reader.spawn([&, sctx = sctx, scancel = scancel] {
    for (;;) {
      auto p = w.read();
      Status r = p ? accept(w, peer, *p) : Status(std::unexpected(p.error()));
      if (!r) {
        ignore_result(failed.try_push(r.error()), "only the first reason counts");
        scancel();
        return;
      }
    }
  });
  SessionMemory memory;
  Error reason = Error(kErrConnectionFailed);
  for (;;) {
    if (Status r = pass(w, peer, memory); !r) {
      reason = r.error();
      break;
    }
    auto which = options_.steady_clock->wait_for({&failed, &sctx}, options_.pass_interval);
    if (!which) continue;  // the next tick
    if (auto e = failed.try_pop()) {
      reason = *e;
    } else {
      reason = *sctx.err();
    }
    break;
  }
  scancel();
  closer.stop();
  w.conn().close();
  reader.join();
  if (auto e = failed.try_pop(); e && reason.is(kContextCanceled)) reason = *e;
  return reason;
}

Status Engine::pass(Wire& w, const Member& peer, SessionMemory& memory) {
  auto all = store_.manifests();
  if (!all) return std::unexpected(Error::wrap(kErrStorage, all.error()));
  const std::string self_id = store_.self().id;
  for (const auto& [conv, chain] : *all) {
    const Manifest& last = chain.back();
    if (!allowed(conv, peer.id)) {
      Flags f = store_.flags(conv);
      if (f.left && last.find(self_id) && last.kind == kKindGroup && last.owner == peer.id) {
        CADREM_TRY(w.send(make_packet("leave", conv)));
      }
      continue;
    }
    CADREM_ASSIGN(Profile own, store_.profile(self_id));
    if (own.revision > 0 && own.revision > memory.profile_sent) {
      Packet p = make_packet("profile", conv);
      p.profile = own;
      CADREM_TRY(w.send(p));
      memory.profile_sent = own.revision;
    }
    int64_t& sent = memory.epochs_sent[conv];
    for (const Manifest& record : chain) {
      if (record.epoch > sent) {
        Packet p = make_packet("manifest");
        p.manifest = record;
        CADREM_TRY(w.send(p));
        sent = record.epoch;
      }
    }
    int64_t& cursor = memory.cursor[conv];
    auto records = store_.records(conv, cursor, kOfferBatch);
    if (!records) return std::unexpected(Error::wrap(kErrStorage, records.error()));
    Packet offer = make_packet("offer", conv);
    for (const Record& rec : *records) {
      if (rec.message.is_target(peer.id) || rec.message.author == peer.id) {
        offer.ids.push_back(rec.message.id);
      }
      cursor = rec.row;
    }
    if (!offer.ids.empty()) CADREM_TRY(w.send(offer));
    if (static_cast<int64_t>(records->size()) < kOfferBatch) cursor = 0;
  }
  while (auto reply = w.next_queued()) CADREM_TRY(w.send(*reply));
  return w.send(make_packet("ping"));
}

Status Engine::accept(Wire& w, const Member& peer, const Packet& p) {
  if (p.type == "ping") return {};
  if (p.type == "profile") {
    if (!p.profile) return fail(kErrInvalid, "profile packet without a profile");
    CADREM_TRY(allowed(p.conversation, peer.id));
    return store_.accept_profile(peer, *p.profile);
  }
  if (p.type == "manifest") {
    if (!p.manifest) return fail(kErrInvalid, "manifest packet without a manifest");
    auto m = latest(p.manifest->id);
    if (!m || !m->find(peer.id)) return fail(kErrDenied, "not a member of that conversation");
    return store_.put_manifest(*p.manifest);
  }
  if (p.type == "message") {
    if (!p.message) return fail(kErrInvalid, "message packet without a message");
    const Message& msg = *p.message;
    if (auto a = allowed(msg.conversation, peer.id); !a) {
      if (a.error().is(kErrDenied)) return {};  // dropped without an answer
      return std::unexpected(a.error());
    }
    auto all = store_.manifests();
    if (!all) return std::unexpected(Error::wrap(kErrStorage, all.error()));
    CADREM_ASSIGN(const Manifest* record, epoch_record(*all, msg));
    if (msg.author == store_.self().id) return store_.recover_own(*record, msg);
    auto r = store_.receive(
        *record, msg, [&] { return quota_.charge(msg.conversation, msg.author, msg.body.size()); });
    // Past its author's quota a message is dropped without a receipt, so the peer keeps it and
    // offers it again; a pass after the period has turned brings it.
    if (!r && r.error().is(kErrQuota)) return {};
    if (!r) return std::unexpected(r.error());
    Packet reply = make_packet("receipt");
    reply.receipt = std::move(*r);
    return w.queue(std::move(reply));
  }
  if (p.type == "receipt") {
    if (!p.receipt) return fail(kErrInvalid, "receipt packet without a receipt");
    CADREM_ASSIGN(Message msg, store_.message(p.receipt->message));
    if (auto a = allowed(msg.conversation, peer.id); !a) {
      if (a.error().is(kErrDenied)) return {};
      return std::unexpected(a.error());
    }
    auto all = store_.manifests();
    if (!all) return std::unexpected(Error::wrap(kErrStorage, all.error()));
    CADREM_ASSIGN(const Manifest* record, epoch_record(*all, msg));
    return store_.put_receipt(*record, *p.receipt);
  }
  if (p.type == "offer" || p.type == "want") return accept_ids(w, peer, p);
  if (p.type == "leave") {
    CADREM_ASSIGN(Manifest m, latest(p.conversation));
    if (m.owner != store_.self().id) return fail(kErrDenied, "not the owner");
    if (!m.find(peer.id)) return {};
    CADREM_TRY(remove_member(p.conversation, peer.id));
    CADREM_ASSIGN(Manifest next, latest(p.conversation));
    Packet reply = make_packet("manifest");
    reply.manifest = std::move(next);
    return w.queue(std::move(reply));
  }
  return fail(kErrInvalid, "packet kind outside a session");
}

// An identifier is answered only while the reply queue has room for all of its answers (and
// the closing "want"); what does not fit is answered when it is offered again, so a few full
// conversations never overflow the queue.
Status Engine::accept_ids(Wire& w, const Member& peer, const Packet& p) {
  if (p.ids.size() > kMaxIds) return fail(kErrInvalid, "more than 32 identifiers");
  if (auto a = allowed(p.conversation, peer.id); !a) {
    if (a.error().is(kErrDenied)) return {};
    return std::unexpected(a.error());
  }
  const bool want = p.type == "want";
  // While the peer's own messages in the conversation are past its quota, nothing it offers
  // there is asked for: the refusals would only carry the same messages back and forth.
  const bool ask = want || !quota_.exhausted(p.conversation, peer.id);
  std::vector<std::string> wanted;
  for (const std::string& id : p.ids) {
    auto msg = store_.message(id);
    if (!msg) {
      if (!want && msg.error().is(kErrNoRow)) {
        if (!ask) continue;
        if (wanted.empty() && w.queue_room() < 1) break;
        wanted.push_back(id);
        continue;
      }
      return std::unexpected(msg.error());
    }
    if (msg->conversation != p.conversation) {
      return fail(kErrDenied, "message of another conversation");
    }
    if (want && !msg->is_target(peer.id) && msg->author != peer.id) {
      return fail(kErrDenied, "message neither for nor by the peer");
    }
    auto receipts = store_.receipts(id);
    if (!receipts) return std::unexpected(Error::wrap(kErrStorage, receipts.error()));
    const size_t need = receipts->size() + (want ? 1 : 0) + (wanted.empty() ? 0 : 1);
    if (w.queue_room() < need) break;
    if (want) {
      Packet m = make_packet("message");
      m.message = std::move(*msg);
      CADREM_TRY(w.queue(std::move(m)));
    }
    for (Receipt& r : *receipts) {
      Packet rp = make_packet("receipt");
      rp.receipt = std::move(r);
      CADREM_TRY(w.queue(std::move(rp)));
    }
  }
  if (!wanted.empty()) {
    Packet reply = make_packet("want", p.conversation);
    reply.ids = std::move(wanted);
    return w.queue(std::move(reply));
  }
  return {};
}

}  // namespace cadrem::chat
