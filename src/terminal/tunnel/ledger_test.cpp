/*
 * Tests the grant ledger, then the authorization of requests against a policy, then the records on
 * the control channel. Most ledger tests run on a manual clock, so expiry and refill happen at
 * exact, chosen instants. Where a call has to block, it runs in a second thread, and the test
 * waits until the clock counts a new entry before it advances time, revokes or cancels. One rate
 * test uses the real clock and several threads, and therefore checks bounds instead of exact
 * values.
 */
#include "terminal/tunnel/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/testing_carriers.h"
#include "terminal/tunnel/control.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/grant.h"
#include "terminal/tunnel/testing_util.h"

namespace cadrem::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::make_grant;
using testing::stream_id;

class Ledger : public ::testing::Test {
 protected:
  // The ledger keeps a reference to the clock. The fixture owns the clock and the ledgers are
  // locals of the test bodies, so the clock outlives them.
  std::shared_ptr<GrantLedger> make(featurecap::Grant g = make_grant()) {
    auto l = GrantLedger::create(g, clock.now(), clock);
    EXPECT_TRUE(l) << l.error().text();
    return *l;
  }
  ManualClock clock;
};

TEST_F(Ledger, StreamLimitAndReuse) {
  auto l = make(make_grant(2));
  EXPECT_TRUE(l->start_stream(stream_id(1), clock.now()));
  EXPECT_TRUE(l->start_stream(stream_id(2), clock.now()));
  EXPECT_EQ(l->start_stream(stream_id(3), clock.now()).error().code(), kErrStreamLimit);
  l->end_stream(stream_id(1));
  // Ending stream 1 freed a slot, so this refusal comes from the spent identifier and not from the
  // limit of two.
  EXPECT_EQ(l->start_stream(stream_id(1), clock.now()).error().code(), kErrStreamIdReused);
  EXPECT_TRUE(l->start_stream(stream_id(3), clock.now()));  // refused before, never recorded
  EXPECT_EQ(l->start_stream(Bytes(15, 1), clock.now()).error().code(), kErrStreamIdInvalid);
  // Streams 2 and 3 remain. None of the refusals above revoked the grant.
  EXPECT_EQ(l->snapshot(clock.now()).active, 2u);
  EXPECT_FALSE(l->snapshot(clock.now()).revoked);
}

TEST_F(Ledger, IdBudgetRevokesWithCodeFour) {
  auto l = make(make_grant(1));
  // Each stream ends before the next starts, so the limit of one stream is not reached while the
  // 1024 identifiers 0 to 1023 are used up.
  for (uint32_t i = 0; i < kStreamIdBudget; ++i) {
    ASSERT_TRUE(l->start_stream(stream_id(i), clock.now())) << i;
    l->end_stream(stream_id(i));
  }
  // No stream is active, yet the 1025th distinct identifier is refused and takes the whole grant
  // with it.
  EXPECT_EQ(l->start_stream(stream_id(5000), clock.now()).error().code(), kErrStreamIdBudget);
  EXPECT_TRUE(l->done().is_set());
  // The revocation is checked before the budget, so the code differs from the one just above.
  EXPECT_EQ(l->start_stream(stream_id(5001), clock.now()).error().code(), kErrGrantRevoked);
  auto s = l->snapshot(clock.now());
  EXPECT_TRUE(s.revoked);
  EXPECT_EQ(s.reason, kRevokeIdBudget);
}

TEST_F(Ledger, ByteBudget) {
  auto l = make(make_grant(2, 1000));
  ASSERT_TRUE(l->start_stream(stream_id(1), clock.now()));
  // A charge of zero is valid, but the stream still has to be active, as the next line shows with
  // stream 2.
  EXPECT_TRUE(l->consume(stream_id(1), 0, clock.now()));
  EXPECT_EQ(l->consume(stream_id(2), 0, clock.now()).error().code(), kErrStreamNotActive);
  EXPECT_EQ(l->consume(stream_id(1), -1, clock.now()).error().code(), kErrByteAccountingInvalid);
  EXPECT_TRUE(l->consume(stream_id(1), 999, clock.now()));
  // 999 + 1 lands exactly on the limit of 1000, which is allowed; the next byte would make 1001.
  EXPECT_TRUE(l->consume(stream_id(1), 1, clock.now()));
  EXPECT_EQ(l->snapshot(clock.now()).used, 1000u);
  EXPECT_EQ(l->consume(stream_id(1), 1, clock.now()).error().code(), kErrByteLimit);
  auto s = l->snapshot(clock.now());
  EXPECT_EQ(s.used, 1000u);
  EXPECT_EQ(s.reason, kRevokeByteLimit);
  // After the revocation even a charge of zero bytes fails.
  EXPECT_EQ(l->consume(stream_id(1), 0, clock.now()).error().code(), kErrGrantRevoked);
}

TEST_F(Ledger, ExpiryRevokesOnceWithCodeOne) {
  auto l = make(make_grant(2, 1000, 5000));
  ASSERT_TRUE(l->start_stream(stream_id(1), clock.now()));
  clock.advance(4999ms);
  EXPECT_TRUE(l->consume(stream_id(1), 1, clock.now()));
  // This reaches exactly 5000 ms. The grant is valid strictly before its expiry, so 4999 ms passed
  // above and this instant does not.
  clock.advance(1ms);
  EXPECT_EQ(l->consume(stream_id(1), 1, clock.now()).error().code(), kErrGrantExpired);
  EXPECT_EQ(l->consume(stream_id(1), 1, clock.now()).error().code(), kErrGrantRevoked);
  EXPECT_EQ(l->snapshot(clock.now()).reason, kRevokeExpired);

  // The validity of this second ledger counts from the clock's present reading, not from the start
  // of the test.
  auto quiet = make(make_grant(2, 1000, 5000));
  clock.advance(5000ms);
  auto s = quiet->snapshot(clock.now());  // the snapshot itself revokes, without an error
  EXPECT_TRUE(s.revoked);
  EXPECT_EQ(s.reason, kRevokeExpired);
  EXPECT_TRUE(quiet->done().is_set());
}

TEST_F(Ledger, RateWaits) {
  auto l = make();  // 16 MiB/s, burst 524288
  ASSERT_TRUE(l->start_stream(stream_id(1), clock.now()));
  Context ctx;
  // One byte above the burst is refused at once; otherwise this thread would block on a clock that
  // nobody advances.
  EXPECT_EQ(l->wait_consume(ctx, stream_id(1), 524289, clock.now()).error().code(),
            kErrRateAccountingInvalid);
  EXPECT_EQ(l->wait_consume(ctx, stream_id(1), 0, clock.now()).error().code(),
            kErrRateAccountingInvalid);
  ASSERT_TRUE(l->wait_consume(ctx, stream_id(1), 524288, clock.now()));  // the full bucket

  // 524288 bytes at 16 MiB/s come in 31.25 ms.
  std::atomic<bool> finished = false;
  // Read before the thread starts, so that entries + 1 can only be reached by a wait that begins
  // afterwards.
  uint64_t entries = clock.entries();
  std::thread waiter([&] {
    EXPECT_TRUE(l->wait_consume(ctx, stream_id(1), 524288, clock.now()));
    finished = true;
  });
  ASSERT_TRUE(clock.wait_for_entries(entries + 1));
  // 31 ms refill about 520093 bytes, some 4200 short of the 524288 needed; the further 1 ms below
  // brings the refill to about 536870.
  clock.advance(31ms);
  // This sleep is in real time and leaves the manual clock alone. It gives the waiter a chance to
  // finish too early, which the next line would catch.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(finished.load());
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(l->snapshot(clock.now()).used, 2u * 524288);
}

TEST(LedgerRate, StreamsTogetherGetOneRateAndOneBurst) {
  // Four streams pumping bridge-sized chunks at once on the real clock: at any time t after the
  // start they have together taken no more than rate x t + one burst, and between them they
  // get the rate.
  constexpr int kStreams = 4;
  // One burst covers 32 such chunks (523296 bytes), so the pumps soon have to wait for the refill
  // and compete for it.
  constexpr int64_t kChunk = 16353;
  constexpr double kRate = 16777216, kBurst = 524288;
  const SteadyClock& clock = real_steady_clock();
  const SteadyTime start = clock.now();
  auto created = GrantLedger::create(make_grant(kStreams), start, clock);
  ASSERT_TRUE(created);
  auto l = *created;
  auto [ctx, stop] = Context::with_cancel(Context());
  for (int s = 0; s < kStreams; ++s) ASSERT_TRUE(l->start_stream(stream_id(s), clock.now()));
  std::vector<std::thread> pumps;
  for (int s = 0; s < kStreams; ++s)
    pumps.emplace_back([&, s, c = ctx] {
      // The loop ends when the wait fails, which stop() below brings about by cancelling the
      // shared context.
      while (l->wait_consume(c, stream_id(s), kChunk, clock.now())) {
      }
    });
  auto seconds = [&] { return std::chrono::duration<double>(clock.now() - start).count(); };
  double used = 0, t = 0, worst = 0;
  while (t < 0.3) {
    used = double(l->snapshot(clock.now()).used);  // before the time, so t is never short
    t = seconds();
    // Keeps the largest excess over the steady rate seen in any sample. At t = 0.1 s the rate
    // alone accounts for 1677721 bytes, and whatever is above that must come from the burst.
    worst = std::max(worst, used - kRate * t);
    std::this_thread::sleep_for(1ms);
  }
  // The pumps have to be cancelled before they are joined, since they otherwise go on for as long
  // as the grant lets them.
  stop();
  for (auto& p : pumps) p.join();
  // With a separate bucket for each stream the excess could approach 4 x 524288 = 2097152 bytes,
  // so this bound shows that the streams share one.
  EXPECT_LE(worst, kBurst);
  EXPECT_GE(used, 0.5 * kRate * t);  // loose: a loaded machine may run the pumps late
}

TEST_F(Ledger, RevocationEndsAWaitAndKeepsTheFirstReason) {
  auto l = make();
  ASSERT_TRUE(l->start_stream(stream_id(1), clock.now()));
  // Empties the bucket. The manual clock stands still in this test, so even the 1000 bytes asked
  // for next have to wait.
  ASSERT_TRUE(l->wait_consume(Context(), stream_id(1), 524288, clock.now()));
  Status result = ok();
  uint64_t entries = clock.entries();
  std::thread waiter([&] { result = l->wait_consume(Context(), stream_id(1), 1000, clock.now()); });
  ASSERT_TRUE(clock.wait_for_entries(entries + 1));
  // Time does not advance, so nothing but this revocation can end the wait.
  l->revoke(kRevokeCancelled);
  waiter.join();
  EXPECT_EQ(result.error().code(), kErrGrantRevoked);
  // A second revocation is accepted silently and leaves the first reason in place.
  l->revoke(kRevokeByteLimit);
  EXPECT_EQ(l->snapshot(clock.now()).reason, kRevokeCancelled);
  EXPECT_TRUE(l->revoked_context().done());

  // The caller's own cancellation is reported as such.
  auto other = make();
  ASSERT_TRUE(other->start_stream(stream_id(1), clock.now()));
  ASSERT_TRUE(other->wait_consume(Context(), stream_id(1), 524288, clock.now()));
  auto [ctx, cancel] = Context::with_cancel(Context());
  entries = clock.entries();
  std::thread cancelled(
      [&, c = ctx] { result = other->wait_consume(c, stream_id(1), 1000, clock.now()); });
  ASSERT_TRUE(clock.wait_for_entries(entries + 1));
  // This ledger is not revoked, so the error has to come from the caller's context.
  cancel();
  cancelled.join();
  EXPECT_EQ(result.error().text(), kContextCanceled);
}

TEST(LedgerCreate, RefusesBadGrants) {
  auto g = make_grant();
  // One byte short of the required 16; the rest of the grant is as make_grant built it.
  g.grant_id = Bytes(15, 1);
  EXPECT_EQ(GrantLedger::create(g, real_steady_clock().now(), real_steady_clock()).error().code(),
            kErrGrantInvalid);
  g = make_grant(9);  // above the profile's 8 streams
  EXPECT_EQ(GrantLedger::create(g, real_steady_clock().now(), real_steady_clock()).error().code(),
            kErrGrantInvalid);
}

// ---- policy, request and grant ----

DecodedInvitation decoded(int64_t issued_ms) {
  // Filled in by hand, without decoding anything. The expiry equals the issue time plus the
  // duration of 600000 ms, and the limits of 4 streams and 1000 bytes are the ones the tests below
  // step over.
  DecodedInvitation d;
  d.secret = SecretBytes(Bytes(32, 1));
  d.invitation.schema = std::string(kInvitationSchema);
  d.invitation.feature = kFeatureTcp;
  d.invitation.issued_at_unix_ms = issued_ms;
  d.invitation.duration_ms = 600000;
  d.invitation.expires_at_unix_ms = issued_ms + 600000;
  d.invitation.max_streams = 4;
  d.invitation.max_bytes = 1000;
  d.target = Descriptor{4, {127, 0, 0, 1}, 22};
  d.resource = SecretBytes(testing::loopback_resource());
  return d;
}

TEST(Authorize, ValidityEndsAtThePolicyExpiry) {
  constexpr int64_t kIssued = 1'700'000'000'000;
  auto inv = decoded(kIssued);
  auto req = new_request(inv, 7, &system_entropy());
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->requested_duration_ms, 600000u);
  EXPECT_EQ(req->request_id.size(), 16u);
  GrantPolicy policy = policy_from_invitation(inv);
  const WallTime expiry = policy.expires_at;

  // The policy has 1500 ms left, less than the 600000 ms requested, so the remainder becomes the
  // validity.
  auto g = authorize_request(*req, policy, 7, expiry - 1500ms, &system_entropy());
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->valid_for_ms, 1500u);
  EXPECT_TRUE(validate_granted_policy(*req, *g, policy));
  // With 700 s left the request is the smaller of the two, and its 600 s are granted in full.
  auto full = authorize_request(*req, policy, 7, expiry - 700s, &system_entropy());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->valid_for_ms, 600000u);
  // A remainder of 900 ms is refused as expired although the policy has not ended yet; at the
  // expiry itself, below, the policy counts as invalid.
  EXPECT_EQ(authorize_request(*req, policy, 7, expiry - 900ms, &system_entropy()).error().code(),
            kErrGrantExpired);
  EXPECT_EQ(authorize_request(*req, policy, 7, expiry, &system_entropy()).error().code(),
            kErrPolicyInvalid);

  const WallTime now = expiry - 60s;
  // The request was made with 7, so authorizing it with 8 is refused while everything else
  // matches.
  EXPECT_EQ(authorize_request(*req, policy, 8, now, &system_entropy()).error().code(),
            kErrRequestOutsidePolicy);
  auto other = *req;
  // A single flipped bit in the resource is enough to put the request outside the policy.
  other.resource_descriptor.back() ^= 1;
  EXPECT_EQ(authorize_request(other, policy, 7, now, &system_entropy()).error().code(),
            kErrRequestOutsidePolicy);
  // Starts again from the good request, so that the byte limit, one above the policy's 1000, is
  // the only difference.
  other = *req;
  other.max_bytes = 1001;
  EXPECT_EQ(authorize_request(other, policy, 7, now, &system_entropy()).error().code(),
            kErrRequestOutsidePolicy);
  testing::FailingEntropy broken;
  // A source that fails and a source that is absent have different codes.
  EXPECT_EQ(authorize_request(*req, policy, 7, now, &broken).error().code(), kErrEntropyFailed);
  EXPECT_EQ(authorize_request(*req, policy, 7, now, nullptr).error().code(), kErrEntropyInvalid);
  EXPECT_EQ(new_request(inv, 7, &broken).error().code(), kErrEntropyFailed);
}

TEST(Authorize, JoinerRefusesAWiderOrDifferentGrant) {
  auto inv = decoded(1'700'000'000'000);
  auto req = *new_request(inv, 7, &system_entropy());
  GrantPolicy policy = policy_from_invitation(inv);
  auto g = *authorize_request(req, policy, 7, policy.expires_at - 60s, &system_entropy());
  ASSERT_TRUE(validate_granted_policy(req, g, policy));
  auto wider = g;
  // One byte more than the policy allows is reported as a widened grant, not as one outside the
  // policy.
  wider.max_bytes = 1001;
  EXPECT_EQ(validate_granted_policy(req, wider, policy).error().code(),
            featurecap::kErrGrantWidened);
  GrantPolicy narrower = policy;
  // Here the request and the grant stay as accepted above and the policy shrinks, so the
  // comparison with the policy has to catch it.
  narrower.max_streams = 2;
  EXPECT_EQ(validate_granted_policy(req, g, narrower).error().code(), kErrGrantOutsidePolicy);
  auto rebound = g;
  // The grant now names a different request from the one that was sent.
  rebound.request_id[0] ^= 1;
  EXPECT_FALSE(validate_granted_policy(req, rebound, policy));
}

// ---- the control channel ----

TEST(Control, PostGrantRecords) {
  auto [a, b] = cadrem::testing::MemoryCarrier::pair();
  Context ctx;
  auto g = make_grant();
  // What is sent on one end of the pair is received on the other.
  ASSERT_TRUE(send_revoke(ctx, *a, featurecap::Revoke{3, g.grant_id, 2}));
  auto r = receive_post_grant_control(ctx, *b);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->revoke);
  EXPECT_EQ(r->revoke->reason_code, 2u);
  // A received record fills either revoke or stream. The tunnel loop relies on this when it takes
  // the stream control wherever no revoke is present.
  EXPECT_FALSE(r->stream);

  for (uint32_t kind : {101u, 102u, 103u, 104u, 105u, 106u}) {
    peerstream::Control c{kind, 3, g.grant_id, stream_id(kind), kFeatureTcp, 1};
    ASSERT_TRUE(send_stream_control(ctx, *a, c)) << kind;
    auto got = receive_post_grant_control(ctx, *b);
    ASSERT_TRUE(got) << kind << got.error().text();
    ASSERT_TRUE(got->stream);
    EXPECT_EQ(got->stream->kind, kind);
  }
  ASSERT_TRUE(a->send(ctx, Bytes{}));
  EXPECT_EQ(receive_post_grant_control(ctx, *b).error().code(), kErrControlInvalid);
  // A well-formed grant is still refused at this stage. The refused record has been taken off the
  // channel, so the grant sent next is the one receive_grant reads.
  ASSERT_TRUE(send_grant(ctx, *a, g));
  EXPECT_EQ(receive_post_grant_control(ctx, *b).error().code(), kErrControlInvalid);
  ASSERT_TRUE(send_grant(ctx, *a, g));
  EXPECT_TRUE(receive_grant(ctx, *b));
  // Each receiver refuses a record of another type with its own code: first a revoke where a grant
  // is due, then a grant where a request is due.
  ASSERT_TRUE(send_revoke(ctx, *a, featurecap::Revoke{3, g.grant_id, 2}));
  EXPECT_EQ(receive_grant(ctx, *b).error().code(), kErrGrantInvalid);
  ASSERT_TRUE(send_grant(ctx, *a, g));
  EXPECT_EQ(receive_request(ctx, *b).error().code(), kErrRequestInvalid);

  auto [cctx, cancel] = Context::with_cancel(Context());
  cancel();
  // Checked while the carrier is still open, so the error can only come from the cancelled
  // context; the closed carrier follows with its own code.
  EXPECT_EQ(receive_control_frame(cctx, *b).error().text(), kContextCanceled);
  (void)a->close();
  EXPECT_EQ(receive_control_frame(ctx, *b).error().code(), kErrControlClosed);
}

}  // namespace
}  // namespace cadrem::tunnel
