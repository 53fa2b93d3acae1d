// The receive metering of a session under frames that arrive bunched: the initiator's clock
// stands still while the scripted joiner sends diagnostic bundles and a message on several
// streams, so nothing refills the initiator's receive bucket between them.
#include <gtest/gtest.h>

#include <map>

#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/assembler.h"
#include "diagnostics/diagnosticbundle/chunk.h"
#include "records/keycontext/keycontext.h"
#include "records/messagerecord/messagerecord.h"
#include "session/peersession/session.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;
namespace bundle = diagnosticbundle;

constexpr uint32_t kJoiner = 2;

keycontext::Context stream_key(uint32_t feature, ByteView grant, ByteView stream) {
  return {.scope = keycontext::kScopeStream,
          .generation = 1,
          .feature = feature,
          .grant_id = Bytes(grant.begin(), grant.end()),
          .stream_id = Bytes(stream.begin(), stream.end()),
          .track_id = {},
          .direction = kJoiner,
          .key_epoch = 0};
}

// A bundle the joiner produces: a log section of `events` events.
bundle::AssemblyResult assemble_bundle(size_t events) {
  bundle::Fixtures f{.bundle_id = random_bytes(16),
                     .bundle_generation = 1,
                     .direction = kJoiner,
                     .section_mask = 4,
                     .chunk_bytes = kBundleChunkBytes,
                     .maximum_sealed_bytes = kBundleBudget,
                     .logs = std::vector<logtail::Event>{}};
  for (size_t i = 0; i < events; ++i) {
    f.logs->push_back({.tail_id = Bytes(16, 0x7A),
                       .tail_generation = 1,
                       .source_generation = 1,
                       .sequence = uint32_t(i + 1),
                       .kind = logtail::kKindRecord,
                       .severity = 1,
                       .component = 1,
                       .event_code = 1});
  }
  const Context background;
  auto r = bundle::assemble(&background, f, real_steady_clock());
  EXPECT_TRUE(r) << err(r);
  return r ? std::move(*r) : bundle::AssemblyResult{};
}

class BunchedFrames : public testing::ScriptedJoiner {
 protected:
  // Assembled once per size: the initiator does not mind a bundle identifier seen before.
  const bundle::AssemblyResult& assembled(size_t events) {
    auto [it, added] = assembled_.try_emplace(events);
    if (added) it->second = assemble_bundle(events);
    return it->second;
  }
  std::map<size_t, bundle::AssemblyResult> assembled_;

  // The sealed chunks of `b` on one stream, as a compliant producer cuts them.
  std::vector<Bytes> chunks(const bundle::AssemblyResult& b, ByteView grant, ByteView stream) {
    auto info = keycontext::marshal(stream_key(bundle::kFeature, grant, stream));
    EXPECT_TRUE(info) << err(info);
    auto root = crypto::hkdf_sha512(root_, attempt_, *info, 64);
    EXPECT_TRUE(root) << err(root);
    const bundle::ResourceDescriptor& d = b.descriptor;
    auto sender = bundle::new_sender_with_clock(
        *root, bundle::context_for_grant(d, 1, grant, stream, kBundleBudget), b.document,
        joiner_clock_);
    EXPECT_TRUE(sender) << err(sender);
    std::vector<Bytes> out;
    const Context background;
    for (uint32_t i = 0; sender && i < d.chunk_count; ++i) {
      auto frame = (*sender)->next_with_context(&background);
      EXPECT_TRUE(frame) << err(frame);
      if (frame) out.push_back(std::move(*frame));
    }
    return out;
  }

  static size_t total(const std::vector<Bytes>& frames) {
    size_t n = 0;
    for (const auto& f : frames) n += f.size();
    return n;
  }

  // What a bundle of `events` events takes on the wire (the identifiers have fixed sizes).
  size_t wire_bytes(size_t events) {
    auto [it, added] = wire_bytes_.try_emplace(events, 0);
    if (added) it->second = total(chunks(assembled(events), random_bytes(16), random_bytes(16)));
    return it->second;
  }
  std::map<size_t, size_t> wire_bytes_;

  // One bundle through the initiator: requested, approved, opened, sent whole and published;
  // then the grant is revoked to make room for the next. Gives the bytes of its chunks.
  size_t send_bundle(size_t events) {
    const bundle::AssemblyResult& b = assembled(events);
    auto descriptor = bundle::marshal_resource_descriptor(b.descriptor);
    EXPECT_TRUE(descriptor) << err(descriptor);
    const Bytes grant = granted(bundle::kFeature, *descriptor, kBundleBudget);
    if (grant.empty()) return 0;
    const Bytes stream = random_bytes(16);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto channel = open_stream(ctx, grant, stream, bundle::kFeature);
    if (!channel) return 0;
    const std::vector<Bytes> frames = chunks(b, grant, stream);
    for (const auto& f : frames) EXPECT_TRUE(channel->send_frame(ctx, f));
    auto published = a_->events().pop<BundleEvent>(ctx);
    EXPECT_TRUE(published) << err(published);
    if (published) {
      EXPECT_TRUE(equal_bytes(published->document, b.document));
    }
    EXPECT_TRUE(a_->revoke(grant));
    EXPECT_TRUE(featurecap::unmarshal_revoke(next()));
    return total(frames);
  }
};

// Up to twice the sender's burst passes at one instant, on any streams; one byte more ends the
// session.
TEST_F(BunchedFrames, PassUpToTwiceTheBurstAndNoFurther) {
  ASSERT_NO_FATAL_FAILURE(open_initiator_with({.generation = 1, .features = {1, 1285}}));
  // A message stream of the joiner's, for the last bytes.
  const Bytes message_grant = granted(1, {}, 16'384);
  ASSERT_FALSE(message_grant.empty());
  const Bytes message_stream = random_bytes(16);
  send_stream_control(peerstream::kKindOpen, message_grant, message_stream);
  ASSERT_EQ(next_stream_control().kind, peerstream::kKindAccept);
  // It lasts the whole test, a dozen bundles long.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);
  auto channel = pair_.joiner->open_stream_channel(ctx, message_stream);
  ASSERT_TRUE(channel) << err(channel);
  auto owner =
      messagerecord::new_owner(root_, attempt_, stream_key(1, message_grant, message_stream));
  ASSERT_TRUE(owner) << err(owner);

  size_t sent = 0;
  const size_t largest = wire_bytes(256);
  while (kReceiveBurst - sent >= 2 * largest) sent += send_bundle(256);
  // Then the largest bundles that still fit.
  const size_t smallest = wire_bytes(0);
  while (kReceiveBurst - sent >= smallest) {
    size_t lo = 0, hi = 256;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (wire_bytes(mid) <= kReceiveBurst - sent) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    sent += send_bundle(lo);
  }
  ASSERT_GT(sent, kRateBurst);
  ASSERT_LE(sent, kReceiveBurst);
  // A message takes what is left to the byte, when a message can be that small.
  const size_t overhead = *(*owner)->encoded_length("x") - 1;
  if (const size_t left = kReceiveBurst - sent; left > overhead) {
    size_t text = left - overhead;  // the length field may take a byte or two more
    while (text > 1 && *(*owner)->encoded_length(std::string(text, 'x')) > left) --text;
    auto sealed = (*owner)->seal(std::string(text, 'x'), system_entropy());
    ASSERT_TRUE(sealed) << err(sealed);
    ASSERT_LE(sealed->size(), left);
    ASSERT_TRUE((*channel)->send_frame(ctx, *sealed));
    auto m = a_->events().pop<Message>(ctx);
    ASSERT_TRUE(m) << err(m);
    sent += sealed->size();
  }
  EXPECT_FALSE(a_->err());

  auto one_more = (*owner)->seal("x", system_entropy());
  ASSERT_TRUE(one_more) << err(one_more);
  ASSERT_GT(sent + one_more->size(), kReceiveBurst);
  ASSERT_TRUE((*channel)->send_frame(ctx, *one_more));
  expect_failure(kErrState);
}

}  // namespace
}  // namespace cadrem::peersession
