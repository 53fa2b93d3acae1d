// The invitation on the wire. Both ends dial with the invitation's secret and authenticate with
// TLS; the inviter admits the joiner to the conversation and hands over its whole membership
// chain, which the joiner checks and stores. The words route first carries the secret over a
// short-lived link derived from three words, confirmed with a four-digit code.
#include "chat/chat/errors.h"
#include "chat/chat/invitation.h"
#include "chat/chat/tls.h"
#include "core/ignore.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::chat {

namespace {

constexpr size_t kMaxChain = 256;
constexpr std::string_view kMode = "collaboration";

}  // namespace

// Runs one attempt for either role. The packets go in turn: the joiner's hello, the inviter's
// hello, its manifests, a `ready` naming the conversation, the joiner's `ready`, and a last
// `ready` after add_member has succeeded. A failure at any of these steps returns at once, so what
// would follow never happens.
Status Engine::invite_connect(const Context& ctx, const std::shared_ptr<Invitation>& in,
                              bool creator) {
  SecretBytes secret;
  std::string conv;
  std::string expiry;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, so that dialling, which may take long, runs without it.
    secret = in->secret.clone();
    conv = in->view.conversation;
    expiry = in->expiry;
  }
  CADREM_ASSIGN(Stream raw, dial_(ctx, secret, creator));
  secret.clear();
  // The packet reads below are given no context; when `ctx` ends, closing the raw stream is what
  // reaches them.
  AfterFunc closer = ctx.after_func([raw] { raw->close(); });
  struct Close {
    AfterFunc& closer;
    Stream& raw;
    ~Close() {
      closer.stop();
      raw->close();
    }
  } close_on_exit{closer, raw};

  // No peer id is demanded here, since an invitation does not name the other party; the hello must
  // match the id that TLS reports instead.
  CADREM_ASSIGN(Secured tls, secure(ctx, raw, store_.identity(), creator, "", *options_.clock));
  Wire w(tls.conn);
  const Member self_member = store_.self();
  const std::string& peer_id = tls.peer.id;

  if (creator) {
    CADREM_ASSIGN(Packet hello, w.read());
    if (hello.type != "hello" || !hello.member || !valid_member(*hello.member) ||
        hello.member->id != peer_id) {
      return fail(kErrDenied, "not a hello of the TLS peer");
    }
    const Member joining = *hello.member;
    if (joining.id == self_member.id) return fail(kErrDenied, "an invitation to oneself");
    CADREM_ASSIGN(std::vector<Manifest> chain, pending_member(conv, joining));
    Packet mine = make_packet("hello");
    mine.member = self_member;
    CADREM_TRY(w.send(mine));
    for (const Manifest& m : chain) {
      Packet p = make_packet("manifest");
      p.manifest = m;
      CADREM_TRY(w.send(p));
    }
    Packet ready = make_packet("ready");
    ready.conversation = conv;
    CADREM_TRY(w.send(ready));
    CADREM_ASSIGN(Packet answer, w.read());
    if (answer.type != "ready" || answer.conversation != conv) {
      return fail(kErrInvalid, "the joiner did not take the chain");
    }
    // add_member waits for the joiner's `ready`, so a joiner that refuses the chain or drops out
    // before it is not added.
    CADREM_TRY(add_member(conv, joining));
    CADREM_TRY(w.send(ready));
    invite_phase(in, InvitePhase::kConnected, "");
    // The joiner closes once it has stored the chain; give it a moment, whatever comes.
    tls.conn->set_deadline(tls.conn->clock().now() + options_.inviter_linger);
    ignore_result(w.read(),
                  "the joiner closes once it has stored the chain; whatever comes is fine");
    return {};
  }

  Packet mine = make_packet("hello");
  mine.member = self_member;
  CADREM_TRY(w.send(mine));
  CADREM_ASSIGN(Packet hello, w.read());
  if (hello.type != "hello" || !hello.member || hello.member->id != peer_id ||
      !valid_member(*hello.member)) {
    return fail(kErrDenied, "not a hello of the TLS peer");
  }
  std::vector<Manifest> chain;
  std::string announced;
  bool got_ready = false;
  // `<=` leaves room for the `ready` after a full chain: with 256 manifests the loop reads once
  // more. A 257th manifest ends it without `ready`, and the check below refuses the chain.
  while (chain.size() <= kMaxChain) {
    CADREM_ASSIGN(Packet p, w.read());
    if (p.type == "ready") {
      announced = p.conversation;
      got_ready = true;
      break;
    }
    if (p.type != "manifest" || !p.manifest || !p.manifest->valid() ||
        p.manifest->owner != peer_id) {
      return fail(kErrDenied, "not a membership record of the inviter");
    }
    chain.push_back(std::move(*p.manifest));
  }
  if (!got_ready || chain.empty() || chain.size() > kMaxChain || chain.back().id != announced) {
    return fail(kErrInvalid, "membership chain");
  }
  // Admission is read from the newest record, and the exchange key must be this device's own, not
  // just the id.
  const Member* listed = chain.back().find(self_member.id);
  if (listed == nullptr || listed->exchange != self_member.exchange) {
    return fail(kErrDenied, "not admitted");
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    // Epochs must run 1, 2, 3 without a gap: if the second record is missing, index 1 holds epoch
    // 3 where 2 is due.
    if (chain[i].id != announced || chain[i].epoch != static_cast<int64_t>(i) + 1) {
      return fail(kErrInvalid, "membership chain out of order");
    }
  }
  Packet ready = make_packet("ready");
  ready.conversation = announced;
  CADREM_TRY(w.send(ready));
  // The wait for the last `ready` has its own limit; nothing is stored before that packet has
  // come.
  tls.conn->set_deadline(tls.conn->clock().now() + options_.joiner_ready_timeout);
  CADREM_ASSIGN(Packet last, w.read());
  if (last.type != "ready" || last.conversation != announced) {
    return fail(kErrInvalid, "no final ready");
  }
  // Records, policy and flags in one transaction: a failure leaves the store as it was.
  CADREM_TRY(store_.put_conversation(chain, expiry.empty() ? "permanent" : expiry, now_unix()));
  std::lock_guard lock(mu_);
  // A joiner's view has no conversation id until here.
  in->view.conversation = announced;
  return {};
}

// Only moves the invitation's secret: the inviter passes `in->secret` to approve(), the joiner
// puts what it receives into `in->secret`. The connection itself is then made by invite_connect
// under that secret.
Status Engine::words(const Context& ctx, const std::shared_ptr<Invitation>& in, bool creator) {
  if (!short_dial) return fail(kErrWordsUnavailable);
  std::string typed;
  {
    std::lock_guard lock(mu_);
    typed = in->view.words;
  }
  CADREM_ASSIGN(SecretBytes meeting, shortpairing::locator_secret(typed));
  CADREM_ASSIGN(std::shared_ptr<shortpairing::Transport> transport,
                short_dial(ctx, meeting, creator));
  meeting.clear();
  struct CloseTransport {
    std::shared_ptr<shortpairing::Transport>& t;
    ~CloseTransport() { ignore_result(t->close(), "the session's own result is what counts"); }
  } close_transport{transport};
  CADREM_ASSIGN(std::unique_ptr<shortpairing::Session> attached,
                shortpairing::Session::attach(ctx, creator, typed, transport, *options_.clock,
                                              *options_.steady_clock));
  // Shared, because confirm_words copies the pointer and uses it outside the lock.
  std::shared_ptr<shortpairing::Session> session(std::move(attached));
  {
    std::lock_guard lock(mu_);
    in->short_session = session;
  }
  // Declared after `close_transport`, so it runs first: confirm_words stops finding the session,
  // the session closes, and the transport goes last.
  struct Detach {
    Engine* e;
    const std::shared_ptr<Invitation>& in;
    std::shared_ptr<shortpairing::Session>& s;
    ~Detach() {
      {
        std::lock_guard lock(e->mu_);
        in->short_session.reset();
      }
      s->close();
    }
  } detach{this, in, session};

  bool approved = false;
  for (;;) {
    shortpairing::Snapshot st = session->state();
    SecretBytes secret;
    {
      std::lock_guard lock(mu_);
      // The link loop or the page may have finished the invitation meanwhile; writing here would
      // bring back the code that clear_shown removed.
      if (in->phase != InvitePhase::kConnected && in->phase != InvitePhase::kCancelled) {
        in->view.code = st.verification_code;
        if (st.deadline != WallTime{}) in->view.verification_deadline = st.deadline;
        in->view.attempts_remaining = st.attempts_remaining;
        if (st.phase == shortpairing::Phase::kVerification ||
            st.phase == shortpairing::Phase::kExhausted) {
          in->phase = creator ? InvitePhase::kVerifyDisplay : InvitePhase::kVerifyInput;
        }
      }
      secret = in->secret.clone();
    }
    // `approved` keeps a later round that still sees kApproval from approving twice.
    if (creator && st.phase == shortpairing::Phase::kApproval && !approved) {
      CADREM_TRY(session->approve(secret, kMode));
      approved = true;
    }
    secret.clear();
    if (st.phase == shortpairing::Phase::kCompleted) {
      if (creator) return {};
      CADREM_ASSIGN(shortpairing::Delivered got, session->take_secret());
      if (got.mode != kMode) return fail(kErrDenied, "secret for another mode");
      std::lock_guard lock(mu_);
      in->secret = std::move(got.secret);
      return {};
    }
    if (auto e = session->err()) return std::unexpected(*e);
    // The result is the index of what ended: 0 for the session, 1 for `ctx`. Nothing means that
    // words_poll passed, and the loop takes a new snapshot.
    auto which = options_.steady_clock->wait_for({&session->done(), &ctx}, options_.words_poll);
    if (which && *which == 1) return std::unexpected(*ctx.err());
    // A session that ended as completed gets one more round, so that the branch above can take the
    // secret.
    if (which && *which == 0 && session->state().phase != shortpairing::Phase::kCompleted) break;
  }
  if (auto e = session->err()) return std::unexpected(*e);
  return fail(kErrWordsClosed);
}

}  // namespace cadrem::chat
