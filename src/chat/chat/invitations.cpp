// Invitations: the inviter shows a link, its QR code and three words; the joiner enters one of
// them; both meet under the invitation's secret and the handshake admits the joiner. Every
// invitation lives 5 minutes, and an engine has at most one.
#include <boost/url/parse.hpp>

#include "chat/chat/errors.h"
#include "chat/chat/invitation.h"
#include "chat/chat/text.h"
#include "core/ascii.h"
#include "core/encoding.h"
#include "core/ignore.h"
#include "core/random.h"
#include "core/utf8.h"
#include "pairing/pairingcode/pairingcode.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::chat {

namespace {

constexpr std::string_view kLinkPath = "/sessions";
constexpr std::string_view kLinkFragment = "chat.v1.";
constexpr std::string_view kDefaultName = "Cadrem";

// kFailed is not among them, so a joiner that failed keeps its words in the view.
bool is_final(InvitePhase phase) {
  return phase == InvitePhase::kConnected || phase == InvitePhase::kExpired ||
         phase == InvitePhase::kCancelled;
}

void clear_shown(InviteView& v) {
  v.link.clear();
  v.words.clear();
  v.qr.reset();
  v.code.clear();
}

}  // namespace

std::string_view invite_phase_text(InvitePhase phase) {
  switch (phase) {
    case InvitePhase::kWaiting:
      return "waiting";
    case InvitePhase::kConnecting:
      return "connecting";
    case InvitePhase::kRetrying:
      return "retrying";
    case InvitePhase::kVerifyDisplay:
      return "verify-display";
    case InvitePhase::kVerifyInput:
      return "verify-input";
    case InvitePhase::kConnected:
      return "connected";
    case InvitePhase::kExpired:
      return "expired";
    case InvitePhase::kFailed:
      return "failed";
    case InvitePhase::kCancelled:
      return "cancelled";
  }
  return "failed";
}

// `origin` must come without a trailing slash: one would give "//sessions", a path that
// parse_invitation refuses. The secret stands behind the `#`, in the part that browsers do not
// send to the server.
std::string invitation_link(std::string_view origin, ByteView secret) {
  std::string link(origin);
  link += kLinkPath;
  link += "#";
  link += kLinkFragment;
  link += base64url_encode(secret);
  return link;
}

Result<ParsedInvitation> parse_invitation(std::string_view origin, std::string_view input) {
  std::string_view text = trim_unicode_space(input);
  ParsedInvitation out;
  auto url = boost::urls::parse_uri(text);
  // parse_uri demands a scheme, so three plain words fail here and go on to the dictionary.
  if (url && !url->scheme().empty()) {
    auto own = boost::urls::parse_uri(origin);
    // Scheme case is ignored, but host and port must match as written: a port given on one side
    // only makes the link foreign, even if it is the scheme's default.
    const bool ours = own && ascii_equal_fold(url->scheme(), own->scheme()) &&
                      !url->has_userinfo() && url->has_port() == own->has_port() &&
                      url->port() == own->port() && url->encoded_host() == own->encoded_host() &&
                      url->path() == kLinkPath && url->has_fragment() &&
                      url->fragment().starts_with(kLinkFragment);
    if (!ours) return fail(kErrInvitationVersion);
    std::string fragment = url->fragment();
    auto secret = base64url_decode(std::string_view(fragment).substr(kLinkFragment.size()));
    // The text still holds the secret, so it is wiped before either return.
    secure_wipe(fragment);
    if (!secret || secret->size() != 32) return fail(kErrInvalid, "invitation secret");
    out.secret = SecretBytes(*secret);
    secure_wipe(*secret);
    return out;
  }
  auto words = shortpairing::normalize_words(text);
  if (!words) return fail(kErrInvalid, "neither a link nor three words");
  out.words = *words;
  return out;
}

// ---- starting ----

void Engine::replace_invitation(std::shared_ptr<Invitation> in) {
  std::lock_guard lock(mu_);
  // Cancelling ends the old tasks; they hold their own shared_ptr, so clearing the map does not
  // free an invitation they still use.
  for (auto& [id, old] : invites_) old->cancel();
  invites_.clear();
  invites_.emplace(in->view.id, std::move(in));
}

Result<InviteView> Engine::invite(const std::string& conv, std::string_view kind,
                                  std::string_view name) {
  return invite_with_expiry(conv, kind, name, "permanent");
}

Result<InviteView> Engine::invite_with_expiry(const std::string& conv_in, std::string_view kind,
                                              std::string_view name, std::string_view expiry) {
  // Checked before anything is stored; only the error matters here.
  CADREM_TRY(connection_expiry(expiry, now_unix()));
  CADREM_TRY(ctx_.check());
  std::string conv = conv_in;
  const Member self_member = store_.self();
  // An empty id asks for a new conversation. It is stored before the invitation is made and stays
  // if a later step fails.
  if (conv.empty()) {
    conv = random_id();
    std::string_view trimmed = utf8_valid(name) ? trim_unicode_space(name) : name;
    Manifest first;
    first.id = conv;
    first.kind = std::string(kind);
    first.name = trimmed.empty() ? std::string(kDefaultName) : std::string(trimmed);
    first.owner = self_member.id;
    first.epoch = 1;
    first.members = {self_member};
    CADREM_ASSIGN(first.signature, sign(first, store_.identity().private_key));
    // The record and its policy together: a conversation never exists without its policy.
    CADREM_TRY(store_.put_conversation({first}, expiry, now_unix()));
  }
  CADREM_ASSIGN(Manifest m, latest(conv));
  // A new conversation passes through the same checks as an old one: only the owner of a live one
  // invites, and only while there is room for one more member.
  Flags f = store_.flags(conv);
  if (f.paused || f.left || m.owner != self_member.id || m.members.size() >= kMaxMembers ||
      (m.kind == kKindPrivate && m.members.size() >= kMaxPrivateMembers)) {
    return fail(kErrDenied, "cannot invite into this conversation");
  }
  auto in = std::make_shared<Invitation>();
  // parse_invitation accepts exactly 32 bytes.
  in->secret = SecretBytes(32);
  CADREM_TRY(random_fill(in->secret.span()));
  CADREM_ASSIGN(in->view.words, shortpairing::generate_words());
  in->view.id = random_id();
  in->view.conversation = conv;
  in->view.link = invitation_link(options_.invitation_origin, in->secret);
  // The wall clock gives the time to show; the context's deadline is on the steady clock, so
  // setting the device's time does not stretch or cut the lifetime.
  in->view.expires_at = options_.clock->now() +
                        std::chrono::duration_cast<WallTime::duration>(options_.invite_lifetime);
  in->phase = InvitePhase::kWaiting;
  CADREM_ASSIGN(in->view.qr, pairingcode::encode_frames(in->view.link));
  const SteadyClock& steady = *options_.steady_clock;
  auto [ictx, icancel] =
      Context::with_deadline(ctx_, steady.now() + options_.invite_lifetime, steady);
  in->cancel = icancel;
  // Copied before replace_invitation shares the object; from then on its fields need the lock.
  InviteView view = in->shown();
  replace_invitation(in);
  tasks_.spawn([this, ictx = ictx, in] { offer(ictx, in); });
  return view;
}

Result<InviteView> Engine::join(std::string_view input) {
  return join_with_expiry(input, "permanent");
}

Result<InviteView> Engine::join_with_expiry(std::string_view input, std::string_view expiry) {
  CADREM_TRY(connection_expiry(expiry, now_unix()));
  CADREM_ASSIGN(ParsedInvitation parsed, parse_invitation(options_.invitation_origin, input));
  CADREM_TRY(ctx_.check());
  auto in = std::make_shared<Invitation>();
  in->expiry = std::string(expiry);
  // Empty for an input of three words, which is how joiner() knows that it must take the words
  // route first.
  in->secret = std::move(parsed.secret);
  in->view.id = random_id();
  in->view.words = parsed.words;
  in->phase = InvitePhase::kConnecting;
  in->view.expires_at = options_.clock->now() +
                        std::chrono::duration_cast<WallTime::duration>(options_.invite_lifetime);
  const SteadyClock& steady = *options_.steady_clock;
  auto [ictx, icancel] =
      Context::with_deadline(ctx_, steady.now() + options_.invite_lifetime, steady);
  in->cancel = icancel;
  InviteView view = in->shown();
  replace_invitation(in);
  tasks_.spawn([this, ictx = ictx, in] { joiner(ictx, in); });
  return view;
}

// ---- the tasks ----

void Engine::offer(Context ctx, std::shared_ptr<Invitation> in) {
  // Both routes run at once. The words task only delivers the secret, and a joiner that got it
  // then meets the loop below like one with a link.
  if (short_dial) {
    tasks_.spawn([this, ctx, in] {
      ignore_result(words(ctx, in, true),
                    "the invitation's phase carries the outcome; it ends with ctx at the latest");
    });
  }
  while (!ctx.done()) {
    if (invite_connect(ctx, in, true)) {
      invite_phase(in, InvitePhase::kConnected, "");
      in->cancel();
      return;
    }
    if (ctx.done()) break;
    invite_phase(in, InvitePhase::kRetrying, kErrConnectionFailed);
    // A result means that `ctx` ended during the pause; otherwise the pause is over and the next
    // attempt starts.
    if (options_.steady_clock->wait_for({&ctx}, options_.invite_retry)) break;
  }
  // Also reached after a cancel, where invite_phase leaves kCancelled in place.
  invite_phase(in, InvitePhase::kExpired, kErrInvitationExpired);
  in->cancel();
}

// Makes one attempt, where offer() repeats: a failure on either route is final for this
// invitation.
void Engine::joiner(Context ctx, std::shared_ptr<Invitation> in) {
  bool has_secret = false;
  {
    std::lock_guard lock(mu_);
    has_secret = !in->secret.empty();
  }
  Status r = has_secret ? Status{} : words(ctx, in, false);
  if (r) r = invite_connect(ctx, in, false);
  // The context is asked before the error, because a passed deadline can surface as another error
  // from whatever step it interrupted. A cancelled context falls through to kFailed, which
  // invite_phase drops once cancel_invite has set kCancelled.
  if (r) {
    invite_phase(in, InvitePhase::kConnected, "");
  } else if (ctx.err() && ctx.err()->is(kContextDeadlineExceeded)) {
    invite_phase(in, InvitePhase::kExpired, kErrInvitationExpired);
  } else if (r.error().text() == "PAIRING_INVITATION_EXPIRED") {
    invite_phase(in, InvitePhase::kExpired, kErrInvitationExpired);
  } else {
    invite_phase(in, InvitePhase::kFailed, kErrJoinFailed);
  }
  in->cancel();
}

void Engine::invite_phase(const std::shared_ptr<Invitation>& in, InvitePhase phase,
                          std::string_view err) {
  std::lock_guard lock(mu_);
  // kCancelled is never left: the task notices the cancel only later and would report its own
  // outcome over it.
  if (in->phase == InvitePhase::kCancelled) return;
  const bool verifying =
      in->phase == InvitePhase::kVerifyDisplay || in->phase == InvitePhase::kVerifyInput;
  // The inviter's link loop can go on failing while the words route waits for its code; without
  // this, each retry would hide the verification from the page.
  if (phase == InvitePhase::kRetrying && verifying) return;
  in->phase = phase;
  in->view.error = std::string(err);
  if (is_final(phase)) clear_shown(in->view);
}

// ---- the page's calls ----

Result<InviteView> Engine::invitation(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = invites_.find(id);
  if (it == invites_.end()) return fail(kErrInvalid, "no such invitation");
  return it->second->shown();
}

Status Engine::cancel_invite(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = invites_.find(id);
  if (it == invites_.end()) return fail(kErrInvalid, "no such invitation");
  // The lock is held from the cancel to the phase, so the woken task cannot report kExpired in
  // between.
  it->second->cancel();
  it->second->phase = InvitePhase::kCancelled;
  clear_shown(it->second->view);
  return {};
}

Status Engine::confirm_words(const std::string& id, std::string_view code) {
  std::shared_ptr<shortpairing::Session> session;
  {
    std::lock_guard lock(mu_);
    auto it = invites_.find(id);
    if (it != invites_.end()) session = it->second->short_session;
  }
  if (!session) return fail(kErrInvalid, "no words route for this invitation");
  // Called without the lock, which words() needs in each round; the copied pointer keeps the
  // session alive even if that task lets go of it.
  return session->confirm(code);
}

}  // namespace cadrem::chat
