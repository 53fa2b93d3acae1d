/*
 * Exercises the ledger through its public calls, with every time derived from kStart or the
 * ledger's expiry, so nothing waits on a clock. The helpers build a matching request and grant,
 * then a ledger for either a split budget or a one-way feature. The tests cover admission of
 * streams, the arithmetic of shares, the states of a reservation, and grants that are widened or
 * carry a descriptor that does not decode.
 */
#include "session/featureledger/featureledger.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "diagnostics/logtail/logtail.h"

namespace cadrem::featureledger {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

const SteadyTime kStart = SteadyTime{} + 1000s;

// Sixteen equal bytes, the only length the ledger accepts for a stream.
Bytes id(uint8_t n) { return Bytes(16, n); }

struct Pair {
  featurecap::Request request;
  featurecap::Grant grant;
};

// Request and grant get the same limits, so the grant lies exactly within the request; a test can
// then widen one field to break that.
Pair pair(featurecap::Feature feature, Bytes descriptor, uint32_t max_bytes,
          uint32_t max_streams = 1) {
  featurecap::Request r{.generation = 1,
                        .request_id = id(0xA0),
                        .feature = feature,
                        .resource_descriptor = descriptor,
                        .requested_duration_ms = 60'000,
                        .max_streams = max_streams,
                        .max_bytes = max_bytes};
  featurecap::Grant g{.generation = 1,
                      .request_id = id(0xA0),
                      .grant_id = id(0xB0),
                      .feature = feature,
                      .resource_descriptor = descriptor,
                      .valid_for_ms = 60'000,
                      .max_streams = max_streams,
                      .max_bytes = max_bytes};
  return {r, g};
}

// Messages: an empty descriptor, budgets split between the directions.
std::shared_ptr<Ledger> messages(uint32_t max_bytes, uint32_t max_streams = 1) {
  // Feature 1 is neither a one-way diagnostic nor the bundle, so share takes the splitting branch.
  auto p = pair(1, {}, max_bytes, max_streams);
  return Ledger::create(p.request, p.grant, kStart).value();
}

Bytes log_descriptor(uint32_t producer, uint32_t sealed) {
  return *logtail::marshal_resource_descriptor({.tail_id = id(7),
                                                .tail_generation = 1,
                                                .producer_direction = producer,
                                                .source_identifier = 1,
                                                .field_set = 1,
                                                .minimum_interval_ms = 50,
                                                .maximum_events = 256,
                                                .maximum_sealed_bytes = sealed});
}

TEST(FeatureLedger, StreamAdmission) {
  auto l = messages(1000);
  ASSERT_TRUE(l->open_stream(id(1), kStart));
  EXPECT_EQ(code_of(l->open_stream(id(2), kStart)), kErrAuthority);  // MaxStreams 1
  l->close_stream(id(1));
  EXPECT_EQ(code_of(l->open_stream(id(1), kStart)), kErrAuthority);  // never again
  // Closing the first stream freed the single slot, though not its identifier.
  EXPECT_TRUE(l->open_stream(id(2), kStart));
  // One byte short and one byte long. Closing such an identifier must do nothing, and the stream
  // opened above is still active afterwards.
  for (const Bytes& bad : {Bytes(15, 3), Bytes(17, 3)}) {
    EXPECT_EQ(code_of(l->open_stream(bad, kStart)), kErrAuthority);
    EXPECT_EQ(code_of(l->reserve(bad, 1, 1, kStart)), kErrAuthority);
    EXPECT_FALSE(l->active(bad, kStart));
    l->close_stream(bad);
  }
  EXPECT_TRUE(l->active(id(2), kStart));
  // Expiry is exclusive: at the very instant of expires() the stream is no longer live.
  EXPECT_FALSE(l->active(id(2), l->expires()));

  auto many = messages(1000);
  // Each identifier differs in its first byte and is closed at once, so max_streams of 1 never
  // interferes. None equals id(9), so the refusal after the loop comes from the limit on seen
  // identifiers and not from a repeat.
  for (int i = 0; i < 256; ++i) {
    Bytes s(16, 0);
    s[0] = static_cast<uint8_t>(i);
    s[1] = 1;
    ASSERT_TRUE(many->open_stream(s, kStart)) << i;
    many->close_stream(s);
  }
  EXPECT_EQ(code_of(many->open_stream(id(9), kStart)), kErrAuthority);  // the 257th

  // The time is still kStart and id(3) has not been used, so closure alone explains these
  // refusals.
  l->close();
  EXPECT_FALSE(l->active(id(2), kStart));
  EXPECT_EQ(code_of(l->open_stream(id(3), kStart)), kErrAuthority);
  EXPECT_EQ(code_of(l->reserve(id(2), 1, 1, kStart)), kErrAuthority);
}

TEST(FeatureLedger, SharesAndBudget) {
  struct Case {
    uint32_t max_bytes;
    uint64_t one, two;
  };
  // Odd budgets show where the spare byte goes: 65,537 halves to 32,768 and direction 1 gets one
  // more.
  for (const Case& c :
       {Case{5, 3, 2}, Case{65'536, 32'768, 32'768}, Case{65'537, 32'769, 32'768}}) {
    auto l = messages(c.max_bytes);
    EXPECT_EQ(l->share(1), c.one);
    EXPECT_EQ(l->share(2), c.two);
  }
  auto l = messages(65'536);
  ASSERT_TRUE(l->open_stream(id(1), kStart));
  {
    auto most = l->reserve(id(1), 2, 32'000, kStart);
    ASSERT_TRUE(most);
    // Pending bytes count like used ones: 32,000 + 769 is 32,769, one over the share of 32,768.
    EXPECT_EQ(code_of(l->reserve(id(1), 2, 769, kStart)), kErrBudget);  // both would not fit
    ASSERT_TRUE(most->commit(kStart));
  }
  EXPECT_EQ(l->used(2), 32'000u);
  // The commit moved the 32,000 from reserved to used, so the same request is still one byte too
  // large.
  EXPECT_EQ(code_of(l->reserve(id(1), 2, 769, kStart)), kErrBudget);
  {
    auto rest = l->reserve(id(1), 2, 768, kStart);  // exactly what remains
    ASSERT_TRUE(rest);
  }  // dropped: released
  // This succeeds only if the dropped reservation gave its 768 bytes back. The temporary here is
  // dropped at once as well.
  EXPECT_TRUE(l->reserve(id(1), 2, 768, kStart));
  // Bad amounts and directions are refused as authority errors, before the budget is looked at.
  EXPECT_EQ(code_of(l->reserve(id(1), 2, 0, kStart)), kErrAuthority);
  EXPECT_EQ(code_of(l->reserve(id(1), 2, -1, kStart)), kErrAuthority);
  EXPECT_EQ(code_of(l->reserve(id(1), 0, 1, kStart)), kErrAuthority);
  EXPECT_EQ(code_of(l->reserve(id(1), 3, 1, kStart)), kErrAuthority);
}

TEST(FeatureLedger, ReservationLifecycle) {
  auto l = messages(200);  // 100 bytes a direction
  ASSERT_TRUE(l->open_stream(id(1), kStart));
  auto late = l->reserve(id(1), 1, 50, kStart);
  ASSERT_TRUE(late);
  // The failed commit leaves the reservation pending, so the release that follows still has 50
  // bytes to return.
  EXPECT_EQ(code_of(late->commit(l->expires())), kErrAuthority);  // after expiry
  late->release();
  EXPECT_EQ(l->used(1), 0u);

  auto r = l->reserve(id(1), 1, 50, kStart);
  ASSERT_TRUE(r->commit(kStart));
  r->release();  // after commit: nothing
  EXPECT_EQ(l->used(1), 50u);
  auto released = l->reserve(id(1), 1, 10, kStart);
  ASSERT_TRUE(released);
  released->release();
  // The second call finds the state already released and leaves the counters alone.
  released->release();
  EXPECT_EQ(code_of(released->commit(kStart)), kErrAuthority);
  // 50 used plus 50 fills the share of 100 exactly; had the released 10 stayed reserved, this
  // would be refused.
  EXPECT_TRUE(l->reserve(id(1), 1, 50, kStart));  // the released bytes came back
}

TEST(FeatureLedger, OneWayFeaturesGiveTheProducerTheWholeBudget) {
  // A 65,536-byte log tail whose producer is direction 2.
  auto p = pair(logtail::kFeature, log_descriptor(2, 65'536), 65'536);
  auto l = *Ledger::create(p.request, p.grant, kStart);
  EXPECT_EQ(l->share(2), 65'536u);
  EXPECT_EQ(l->share(1), 0u);
  ASSERT_TRUE(l->open_stream(id(1), kStart));
  // The descriptor decodes and gives direction 1 a share of zero, so even one byte is a budget
  // error and not an authority error.
  EXPECT_EQ(code_of(l->reserve(id(1), 1, 1, kStart)), kErrBudget);
  // In total 47,104 bytes, where an even split would have stopped direction 2 at 32,768.
  for (int i = 0; i < 256; ++i) {  // 256 frames of 184 bytes, far past half the budget
    auto r = l->reserve(id(1), 2, 184, kStart);
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->commit(kStart));
  }

  // The bundle: the smaller of its sealed maximum and the grant's budget, to its producer.
  diagnosticbundle::ResourceDescriptor d{.bundle_id = id(5),
                                         .bundle_generation = 1,
                                         .direction = 2,
                                         .section_mask = 1,
                                         .document_digest = Bytes(32, 1),
                                         .document_length = 100,
                                         .chunk_bytes = 4096,
                                         .chunk_count = 1,
                                         .maximum_sealed_bytes = 1000};
  auto bp =
      pair(diagnosticbundle::kFeature, *diagnosticbundle::marshal_resource_descriptor(d), 81'920);
  auto bundle = *Ledger::create(bp.request, bp.grant, kStart);
  // The sealed maximum of 1,000 is below the grant's 81,920, so it sets the limit, and 1,001 bytes
  // fail below.
  EXPECT_EQ(bundle->share(2), 1000u);
  EXPECT_EQ(bundle->share(1), 0u);
  ASSERT_TRUE(bundle->open_stream(id(1), kStart));
  EXPECT_EQ(code_of(bundle->reserve(id(1), 1, 1, kStart)), kErrBudget);
  EXPECT_EQ(code_of(bundle->reserve(id(1), 2, 1001, kStart)), kErrBudget);
  EXPECT_TRUE(bundle->reserve(id(1), 2, 1000, kStart));
}

TEST(FeatureLedger, CreationAndUndecodableDescriptors) {
  auto widened = pair(1, {}, 100);
  // One byte more than the request asked for is enough for create to refuse the grant.
  widened.grant.max_bytes = 101;
  EXPECT_EQ(code_of(Ledger::create(widened.request, widened.grant, kStart)),
            featurecap::kErrGrantWidened);
  auto l = messages(100);
  EXPECT_EQ(l->expires(), kStart + 60s);

  // A descriptor the session never let through: no share can be computed.
  auto garbage = pair(logtail::kFeature, Bytes{1, 2, 3}, 100);
  auto g = Ledger::create(garbage.request, garbage.grant, kStart);
  // Either outcome of create is accepted. If a ledger exists, the stream opens because open_stream
  // does not read the descriptor, but reserve gets no share and answers with the authority error.
  if (g) {
    ASSERT_TRUE((*g)->open_stream(id(1), kStart));
    EXPECT_EQ(code_of((*g)->reserve(id(1), 1, 1, kStart)), kErrAuthority);
  }
}

}  // namespace
}  // namespace cadrem::featureledger
