/*
 * Drives the chunk stream from both ends over one real assembled document and checks which error
 * answers each broken rule. The fixture assembles the document, copies its descriptor into a
 * stream context and builds senders and receivers on one manual clock, so time moves only when a
 * test advances it. Frames come from a sender, or straight from seal_chunk where the plaintext is
 * no valid document. Since a refusal generally closes a stream, a test that goes on after one
 * mostly starts with a new object.
 */
#include "diagnostics/diagnosticbundle/chunk.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/assembler.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagnosticbundle/testing/fixtures.h"

namespace cadrem::diagnosticbundle {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
namespace fx = testing;
using fx::kBackground;
using fx::sha;

const Bytes kRoot(64, 0x5A);

// A real document of exactly 10,000 bytes: all four sections and 245 wide log events, numbered
// from 62 so that the sequence heads bring it to the byte.
AssemblyResult ten_thousand_bytes() {
  Fixtures f{.bundle_id = fx::kBundleId,
             .bundle_generation = 1,
             .direction = 2,
             .section_mask = 15,
             .health = fx::health(),
             .network = fx::network(),
             .logs = fx::log_events(245, 62, logtail::kKindRecord, UINT32_MAX),
             .service = fx::service()};
  return *assemble(&kBackground, f, real_steady_clock());
}

// Session generation, grant id and lane id are fixed here; the rest is copied from the descriptor,
// so the document checks at sender creation pass until a test alters a field.
Context context_for(const ResourceDescriptor& d) {
  return Context{.generation = 1,
                 .grant_id = Bytes(16, 0x11),
                 .lane_id = Bytes(16, 0x22),
                 .direction = d.direction,
                 .bundle_id = d.bundle_id,
                 .bundle_generation = d.bundle_generation,
                 .section_mask = d.section_mask,
                 .document_digest = d.document_digest,
                 .document_length = d.document_length,
                 .chunk_bytes = d.chunk_bytes,
                 .chunk_count = d.chunk_count,
                 .maximum_sealed_bytes = d.maximum_sealed_bytes};
}
ReceiverContext receiver_context(const Context& c) {
  return ReceiverContext{.context = c, .producer_direction = c.direction};
}

class DiagnosticBundleChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = ten_thousand_bytes();
    context_ = context_for(bundle_.descriptor);
  }
  // Unwraps the result unchecked, so it suits only contexts that creation accepts; tests of
  // creation errors call new_sender_with_clock themselves.
  std::unique_ptr<Sender> sender(const Context& c) {
    return std::move(*new_sender_with_clock(kRoot, c, bundle_.document, clock_));
  }
  std::unique_ptr<Receiver> receiver(const Context& c) {
    return std::move(*new_receiver_with_clock(kRoot, receiver_context(c), clock_));
  }
  // Each call runs a new sender through the three chunks of the fixture's document; a fourth
  // request would fail with kErrSenderComplete.
  std::vector<Bytes> frames() {
    auto s = sender(context_);
    std::vector<Bytes> out;
    for (int i = 0; i < 3; ++i) out.push_back(*s->next_with_context(&kBackground));
    return out;
  }

  // Streams keep a pointer to this clock, so they must be gone before the fixture is.
  ManualClock clock_;
  AssemblyResult bundle_;
  Context context_;
};

TEST_F(DiagnosticBundleChunks, TenThousandBytesInThreeChunks) {
  ASSERT_EQ(bundle_.document.size(), 10'000u);
  auto s = sender(context_);
  auto r = receiver(context_);
  // Two full chunks take 8,192 of the 10,000 bytes, which leaves 1,808 for the last.
  const uint32_t lengths[] = {4096, 4096, 1808};
  for (uint32_t i = 0; i < 3; ++i) {
    auto frame = s->next_with_context(&kBackground);
    ASSERT_TRUE(frame) << frame.error().text();
    auto chunk = unmarshal_encrypted_chunk(*frame);
    EXPECT_EQ(chunk->header.chunk_index, i);
    EXPECT_EQ(chunk->header.plaintext_length, lengths[i]);
    auto got = r->receive(*frame);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->has_value(), i == 2);
    if (i == 2) {
      EXPECT_EQ(Bytes((*got)->view().begin(), (*got)->view().end()), bundle_.document);
    }
  }
  EXPECT_EQ(code_of(s->next_with_context(&kBackground)), kErrSenderComplete);
  const SenderState state = s->state();
  EXPECT_EQ(state.next_chunk, 3u);
  EXPECT_TRUE(state.complete);
  // One byte is no frame, yet completion is what gets reported. That refusal closes the receiver,
  // so the same call then answers closed.
  EXPECT_EQ(code_of(r->receive(Bytes{1})), kErrReceiverComplete);
  EXPECT_EQ(code_of(r->receive(Bytes{1})), kErrReceiverClosed);

  auto [ended, cancel] = cadrem::Context::with_cancel(kBackground);
  cancel();
  // The context is checked ahead of completion: this sender had finished, yet it reports the
  // cancellation. Closing also resets its counters and the complete flag, as the next comparison
  // shows.
  EXPECT_EQ(code_of(s->next_with_context(&ended)), kErrSendCanceled);
  EXPECT_EQ(s->state(), (SenderState{.closed = true}));
  EXPECT_EQ(code_of(sender(context_)->next_with_context(nullptr)), kErrSendCanceled);
}

TEST_F(DiagnosticBundleChunks, OrderBindingAndIntegrity) {
  const auto f = frames();
  auto r = receiver(context_);
  EXPECT_EQ(code_of(r->receive(f[1])), kErrChunkGap);
  r = receiver(context_);
  ASSERT_TRUE(r->receive(f[0]));
  EXPECT_EQ(code_of(r->receive(f[0])), kErrChunkReplayed);
  // Chunk 1 was the one due, but the replay before it has already closed the receiver.
  EXPECT_EQ(code_of(r->receive(f[1])), kErrReceiverClosed);

  // The unary plus turns each lambda into a plain function pointer; without it the two have
  // different types and the braced list does not compile.
  for (auto change :
       {+[](Context& c) { c.lane_id[0] ^= 1; }, +[](Context& c) { c.grant_id[0] ^= 1; }}) {
    Context other = context_;
    change(other);
    auto foreign = sender(other)->next_with_context(&kBackground);
    const auto code = code_of(receiver(context_)->receive(*foreign));
    EXPECT_TRUE(code == kErrLaneBindingMismatch || code == kErrGrantBindingMismatch) << code;
  }
  Bytes flipped = f[0];
  // The ciphertext is the frame's last field, so this byte lies inside it: the header still
  // decodes and matches, and only authentication can fail.
  flipped[flipped.size() - 17] ^= 1;
  EXPECT_EQ(code_of(receiver(context_)->receive(flipped)), kErrAuthenticationFailed);
  EXPECT_EQ(code_of(open_chunk(kRoot, context_, flipped)), kErrAuthenticationFailed);
  EXPECT_EQ(code_of(receiver(context_)->receive(Bytes(4609, 0))), kErrFrameTooLarge);
}

TEST_F(DiagnosticBundleChunks, CreationChecks) {
  Bytes short_doc = bundle_.document;
  short_doc.pop_back();
  EXPECT_EQ(code_of(new_sender_with_clock(kRoot, context_, short_doc, clock_)),
            kErrDocumentLengthMismatch);
  // Length and digest still match here, so the refusal comes from comparing the context with the
  // identity inside the document.
  Context other_bundle = context_;
  other_bundle.bundle_id = Bytes(16, 0x01);
  EXPECT_EQ(code_of(new_sender_with_clock(kRoot, other_bundle, bundle_.document, clock_)),
            kErrDocumentBindingMismatch);
  EXPECT_EQ(code_of(new_sender_with_clock(Bytes(32, 0), context_, bundle_.document, clock_)),
            kErrRootKeyInvalid);
  ReceiverContext crossed = receiver_context(context_);
  crossed.producer_direction = 1;
  EXPECT_EQ(code_of(new_receiver_with_clock(kRoot, crossed, clock_)),
            kErrProducerDirectionMismatch);

  // A zero generation passes creation and is refused at the first chunk, which also closes the
  // sender.
  Context no_generation = context_;
  no_generation.generation = 0;
  auto s = sender(no_generation);
  EXPECT_EQ(code_of(s->next_with_context(&kBackground)), kErrSessionGenerationInvalid);
  EXPECT_TRUE(s->state().closed);
}

TEST_F(DiagnosticBundleChunks, LifetimeAndIdle) {
  auto s = sender(context_);
  clock_.advance(29'999ms);
  ASSERT_TRUE(s->next_with_context(&kBackground));
  // The idle limit is inclusive: 29,999 ms passes, exactly 30 s does not.
  clock_.advance(30s);
  EXPECT_EQ(code_of(s->next_with_context(&kBackground)), kErrIdleTimeout);
  EXPECT_TRUE(s->state().closed);

  s = sender(context_);
  // The second chunk comes 58 s after creation and still passes, because each chunk sent restarts
  // the idle count.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(29s);
    ASSERT_TRUE(s->next_with_context(&kBackground));
  }
  auto r = receiver(context_);
  // Both limits have run out by now, and the lifetime is the one reported. The frames come from a
  // new sender, so only the receiver is old.
  clock_.advance(300s);
  EXPECT_EQ(code_of(r->receive(frames()[0])), kErrDurationExceeded);
}

// A descriptor may announce 65,536 bytes, more than any valid document holds; frames for it can
// still arrive, and the receiver's one-second window refuses the sixteenth.
TEST_F(DiagnosticBundleChunks, RateWindowOfTheLargestBundle) {
  const Bytes plaintext(65'536, 0x61);
  Context big = context_;
  big.document_length = 65'536;
  big.chunk_count = 16;
  big.document_digest = sha(plaintext);
  big.maximum_sealed_bytes = 81'920;
  // Sealed directly, since a sender would refuse to be created over bytes that form no valid
  // document.
  auto chunk = [&](uint32_t i) {
    return *seal_chunk(kRoot, big, i, ByteView(plaintext).subspan(i * 4096, 4096));
  };
  EXPECT_EQ(chunk(3), chunk(3));  // a refused chunk sealed again is the same frame
  size_t total = 0;
  auto r = receiver(big);
  for (uint32_t i = 0; i < 15; ++i) {
    const Bytes frame = chunk(i);
    EXPECT_GE(frame.size(), 4255u);
    EXPECT_LE(frame.size(), 4263u);
    total += frame.size();
    ASSERT_TRUE(r->receive(frame)) << i;
  }
  // Fifteen frames take at most 15 * 4,263 = 63,945 bytes; a sixteenth of at least 4,255 passes
  // 65,536.
  EXPECT_LE(total, 65'536u);
  EXPECT_EQ(code_of(r->receive(chunk(15))), kErrRateLimited);

  // Spread over two windows the same frames pass, up to the document check at the end.
  r = receiver(big);
  for (uint32_t i = 0; i < 16; ++i) {
    // A full second opens a new window, which then holds only the last frame.
    if (i == 15) clock_.advance(1s);
    auto got = r->receive(chunk(i));
    if (i < 15) {
      ASSERT_TRUE(got) << i;
    } else {
      // Length and digest both match the context, so what fails is the document's form.
      EXPECT_EQ(code_of(got), kErrDocumentInvalid);
    }
  }
}

// The worst case the descriptor counts is what a frame with the widest values takes.
TEST_F(DiagnosticBundleChunks, WorstCaseFrameSize) {
  const Bytes plaintext(4096, 0);
  Context widest = context_;
  widest.generation = widest.bundle_generation = UINT32_MAX;
  widest.direction = 2;
  widest.section_mask = 15;
  widest.document_length = 65'536;
  widest.chunk_count = 16;
  widest.maximum_sealed_bytes = 81'920;
  // 4,096 bytes of plaintext grow by 167 in the frame, which stays under the 4,608 limit.
  EXPECT_EQ(seal_chunk(kRoot, widest, 0, plaintext)->size(), 4263u);
  ResourceDescriptor d{.document_length = 65'536, .chunk_bytes = 4096, .chunk_count = 16};
  // Sixteen such frames make 68,208 bytes, within the 81,920 budget used above.
  EXPECT_EQ(*minimum_sealed_bytes(d), 16u * 4263u);
}

}  // namespace
}  // namespace cadrem::diagnosticbundle
