/*
 * Pins the wire bytes of the cursor records and the behaviour of Sender and Receiver. The helpers
 * build one matching set of root, context, surface and payload, so a test changes a single value
 * and knows which check must answer. Codec tests compare exact bytes and error codes, and an
 * independent key derivation and GCM open confirm the sealing. Receiver tests then feed sealed
 * datagrams in chosen orders and check both the result and what latest_sequence keeps.
 */
#include "records/sharedcursor/sharedcursor.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "core/testing.h"
#include "records/collabrecord/testing/reference.h"
#include "records/featurecap/profiles.h"

namespace cadrem::sharedcursor {
namespace {

using test_support::code_of;

using collabrecord::testing::concat;
using collabrecord::testing::reference_gcm_open;
using collabrecord::testing::reference_key;

// Spaces only group the digits for the reader. The result is dereferenced unchecked, so the text
// must be valid hex.
Bytes hx(std::string s) {
  std::erase(s, ' ');
  return *hex_decode(s);
}

const Bytes kRoot(32, 0x6B);
const Bytes kGrant(16, 0x11);
const Bytes kLane(16, 0x22);
const Bytes kSurface(16, 0x33);

Context context(uint32_t direction = 2) {
  return Context{.generation = 300, .grant_id = kGrant, .lane_id = kLane, .direction = direction};
}
ReceiverContext receiver_context(uint32_t direction = 2) {
  return ReceiverContext{
      .context = context(direction), .surface_id = kSurface, .surface_generation = 1};
}

// Surface and generation equal those of receiver_context, so a receiver built from it judges these
// payloads by sequence alone.
Payload payload(uint32_t sequence, uint32_t x = 100, uint32_t y = 200, uint32_t visibility = 1) {
  return Payload{.surface_id = kSurface,
                 .surface_generation = 1,
                 .sequence = sequence,
                 .x = x,
                 .y = y,
                 .visibility = visibility};
}

Bytes datagram(uint32_t sequence) { return *seal(kRoot, context(), payload(sequence)); }

// Folds error codes and non-error results into one string, so stale results and failures can be
// compared in the same way.
std::string result_of(Receiver& r, ByteView d) {
  auto out = r.receive(d);
  if (!out) return out.error().code();
  return std::string(out->result);
}

Header header(uint32_t ciphertext_length = 36) {
  return Header{.generation = 300,
                .grant_id = kGrant,
                .lane_id = kLane,
                .direction = 2,
                .surface_id = kSurface,
                .surface_generation = 1,
                .sequence = 1,
                .ciphertext_length = ciphertext_length};
}

// Writes the frame by hand without validate_header, so it can carry headers that seal would
// refuse. The encoder limits of 4096 lie well above the 256-byte datagram limit. The header's
// ciphertext_length has no effect here, since write_header omits it.
Bytes raw_datagram(const Header& h, ByteView ciphertext) {
  cbor::Encoder e = cbor::new_encoder_with_limits(4096, 4096);
  e.array(10).uint(117).uint(1);
  Family::write_header(e, h);
  e.bytes(ciphertext);
  return *e.output();
}

TEST(SharedCursorDatagram, LabelAndLimitFollowTheFeatureProfile) {
  auto profile = featurecap::require_profile(kFeature);
  ASSERT_TRUE(profile);
  // Ties the constants to the feature profile, so a change on one side alone fails here.
  EXPECT_EQ(kSuiteLabel, profile->feature_key_label + "/E2EE-v1");
  EXPECT_EQ(profile->maximum_frame_or_datagram_bytes, kMaxDatagramBytes);
}

TEST(SharedCursorDatagram, ByteExactAadDatagramAndCiphertext) {
  const Bytes plaintext = *marshal_payload(payload(1));
  EXPECT_EQ(plaintext, concat({hx("88187401 50"), kSurface, hx("01011864 18c8 01")}));
  // One byte of array head, 2 for kind 116, 1 for the version, 17 for the surface id with its
  // head, 1 each for generation and sequence, 2 each for x 100 and y 200, and 1 for visibility
  // make 28.
  ASSERT_EQ(plaintext.size(), 28u);

  const Bytes prefix =
      concat({hx("8a1875011901 2c50"), kGrant, hx("50"), kLane, hx("0250"), kSurface, hx("0101")});
  // 44 is the 28-byte plaintext plus the 16-byte tag. The AAD ends with that number as an integer,
  // 18 2c, where the datagram has a byte string head, 58 2c, followed by the ciphertext.
  const Bytes aad = *marshal_aad(header(44));
  EXPECT_EQ(aad, concat({prefix, hx("182c")}));

  const Bytes d = datagram(1);
  ASSERT_EQ(d.size(), prefix.size() + 2 + 44);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + prefix.size() + 2), concat({prefix, hx("582c")}));
  const auto key = reference_key(kRoot, concat({hx("002c"), as_bytes(kSuiteLabel), aad}));
  EXPECT_EQ(reference_gcm_open(key.key, key.nonce, Bytes(d.end() - 44, d.end()), aad), plaintext);
  EXPECT_EQ(unmarshal_datagram(d)->aad, aad);
  EXPECT_EQ(*open(kRoot, context(), d), payload(1));
  // Sealing uses no random input: key and nonce come from the root and the header, so equal inputs
  // give equal bytes.
  EXPECT_EQ(d, datagram(1));  // deterministic
}

TEST(SharedCursorDatagram, DecodeRefusals) {
  const Bytes ct(36, 0xC0);
  Header bad_direction = header();
  bad_direction.direction = 0;
  Header bad_surface = header();
  bad_surface.surface_id.resize(17);
  Bytes wrong_type = raw_datagram(header(), ct);
  wrong_type[1] = 0x74;
  Bytes trailing = raw_datagram(header(), ct);
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes data;
    std::string_view code;
  } cases[] = {
      {"empty", {}, kErrDatagramTooLarge},
      {"257 bytes", Bytes(257, 0x8A), kErrDatagramTooLarge},
      {"record type 116", wrong_type, kErrDatagramInvalid},
      {"direction 0", raw_datagram(bad_direction, ct), kErrDirectionInvalid},
      {"surface 17", raw_datagram(bad_surface, ct), kErrSurfaceIdInvalid},
      {"ciphertext 15", raw_datagram(header(), Bytes(15, 0)), kErrCiphertextLengthInvalid},
      {"ciphertext 81", raw_datagram(header(), Bytes(81, 0)), kErrCiphertextLengthInvalid},
      {"trailing byte", trailing, cbor::kTrailingData},
  };
  // Empty input shares the size code with the 257-byte one. An 81-byte ciphertext makes a frame of
  // only 144 bytes, so the ciphertext bound refuses it and not the frame limit.
  for (const auto& c : cases) EXPECT_EQ(code_of(unmarshal_datagram(c.data)), c.code) << c.name;
  // Decoding does not authenticate, so 80 zero bytes pass as a ciphertext of the greatest allowed
  // length.
  EXPECT_EQ(code_of(unmarshal_datagram(raw_datagram(header(), Bytes(80, 0)))), "ok");
}

TEST(SharedCursorPayload, CodecRefusals) {
  const struct {
    const char* name;
    Payload p;
    std::string_view code;
  } encode[] = {
      {"surface 15", Payload{.surface_id = Bytes(15, 0), .surface_generation = 1, .sequence = 1},
       kErrSurfaceIdInvalid},
      {"generation 0", Payload{.surface_id = kSurface, .surface_generation = 0, .sequence = 1},
       kErrSurfaceGenerationInvalid},
      {"sequence 0", payload(0), kErrSequenceInvalid},
      {"x 65536", payload(1, 65536), kErrCoordinateInvalid},
      {"y 65536", payload(1, 0, 65536), kErrCoordinateInvalid},
      {"visibility 2", payload(1, 0, 0, 2), kErrVisibilityInvalid},
  };
  for (const auto& c : encode) EXPECT_EQ(code_of(marshal_payload(c.p)), c.code) << c.name;

  const Bytes good = *marshal_payload(payload(1, 65535, 0, 0));
  EXPECT_EQ(*unmarshal_payload(good), payload(1, 65535, 0, 0));
  Bytes visibility = good;
  // Visibility is the last item and fits in one byte, so changing the final byte changes nothing
  // else.
  visibility.back() = 0x02;
  Bytes long_sequence = good;  // sequence 1 written as 0x18 0x01
  // 4 bytes of array head, kind and version, 17 of surface id with its head and 1 of generation
  // put the sequence at offset 22.
  const size_t seq_at = 4 + 17 + 1;
  ASSERT_EQ(long_sequence[seq_at], 0x01);
  // 18 01 still means 1 but is not the shortest form, and the sequence's own code must report it.
  long_sequence.insert(long_sequence.begin() + seq_at, 0x18);
  Bytes seven = good;
  seven[0] = 0x87;
  const struct {
    const char* name;
    Bytes data;
    std::string_view code;
  } decode[] = {
      {"empty", {}, cbor::kTruncatedOrOversized},
      {"seven items", seven, kErrPayloadInvalid},
      {"visibility 2", visibility, kErrVisibilityInvalid},
      {"sequence with a long head", long_sequence, kErrSequenceInvalid},
  };
  for (const auto& c : decode) EXPECT_EQ(code_of(unmarshal_payload(c.data)), c.code) << c.name;
}

TEST(SharedCursorSurfaceDescriptor, Codec) {
  const SurfaceDescriptor d{kSurface, 1};
  const Bytes bytes = *marshal_surface_descriptor(d);
  EXPECT_EQ(bytes, concat({hx("84190602 01 50"), kSurface, hx("01")}));
  EXPECT_EQ(*unmarshal_surface_descriptor(bytes), d);
  // The same fields under kind 120 instead of 1538: a descriptor of another kind must not pass as
  // a surface.
  Bytes annotation_kind = concat({hx("8418780150"), kSurface, hx("01")});
  EXPECT_EQ(code_of(unmarshal_surface_descriptor(annotation_kind)), kErrResourceDescriptorInvalid);
  Bytes zero = bytes;
  zero.back() = 0;
  EXPECT_EQ(code_of(unmarshal_surface_descriptor(zero)), kErrSurfaceGenerationInvalid);
  EXPECT_EQ(code_of(marshal_surface_descriptor({Bytes(16, 0), 0})), kErrSurfaceGenerationInvalid);
}

TEST(SharedCursorReceiver, LatestWins) {
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  EXPECT_EQ(result_of(*r, datagram(5)), kAccepted);
  EXPECT_EQ(result_of(*r, datagram(3)), kStaleSequence);
  EXPECT_EQ(result_of(*r, datagram(4)), kStaleSequence);
  auto six = r->receive(datagram(6));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->result, kAccepted);
  EXPECT_EQ(six->payload, payload(6));
  EXPECT_EQ(r->latest_sequence(), 6u);
  auto again = r->receive(datagram(6));
  ASSERT_TRUE(again);
  // An equal sequence counts as old too, so a repeated datagram is stale, and its position is not
  // handed out.
  EXPECT_EQ(again->result, kStaleSequence);
  EXPECT_EQ(again->payload, Payload{});
}

TEST(SharedCursorReceiver, FirstDatagramMayStartAnywhere) {
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  EXPECT_EQ(result_of(*r, datagram(1000)), kAccepted);
  // This is the largest sequence, so once it is accepted nothing can be newer and this receiver
  // reports every later datagram on its surface as stale.
  EXPECT_EQ(result_of(*r, datagram(0xFFFFFFFF)), kAccepted);
  EXPECT_EQ(result_of(*r, datagram(0xFFFFFFFF)), kStaleSequence);
}

TEST(SharedCursorReceiver, OtherSurfaceIsStaleWithoutOpening) {
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  // The unary plus turns both lambdas into plain function pointers, giving the list a single
  // element type.
  for (auto change :
       {+[](Payload& p) { p.surface_id[0] ^= 1; }, +[](Payload& p) { p.surface_generation = 2; }}) {
    Payload p = payload(9);
    change(p);
    Bytes d = *seal(kRoot, context(), p);
    d.back() ^= 0xFF;  // not opened, so the damage goes unnoticed
    auto out = r->receive(d);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result, kStaleSurface);
    EXPECT_EQ(out->payload, Payload{});
  }
  EXPECT_EQ(r->latest_sequence(), 0u);
}

TEST(SharedCursorReceiver, BindingAndAuthenticationAreErrors) {
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  // With 4 accepted, a datagram at 5 would be taken, so each refusal below comes from the one
  // value that was changed.
  ASSERT_EQ(result_of(*r, datagram(4)), kAccepted);
  Context c = context();
  c.grant_id[3] ^= 1;
  EXPECT_EQ(result_of(*r, *seal(kRoot, c, payload(5))), kErrGrantBindingMismatch);
  c = context();
  c.lane_id[3] ^= 1;
  EXPECT_EQ(result_of(*r, *seal(kRoot, c, payload(5))), kErrLaneBindingMismatch);
  c = context();
  c.generation = 301;
  EXPECT_EQ(result_of(*r, *seal(kRoot, c, payload(5))), kErrGenerationMismatch);
  EXPECT_EQ(result_of(*r, *seal(kRoot, context(1), payload(5))), kErrDirectionMismatch);
  Bytes damaged = datagram(5);
  // 20 bytes from the end is 4 before the tag, on the value byte of x. In GCM the flipped bit
  // would carry through and turn 100 into 96, a valid coordinate, so only the tag can expose it.
  damaged[damaged.size() - 20] ^= 0x04;
  EXPECT_EQ(result_of(*r, damaged), kErrAuthenticationFailed);
  EXPECT_EQ(result_of(*r, *seal(Bytes(32, 0), context(), payload(5))), kErrAuthenticationFailed);
  EXPECT_EQ(r->latest_sequence(), 4u);
  // Sequence 5 is still free, because none of the failures above moved the newest sequence.
  EXPECT_EQ(result_of(*r, datagram(5)), kAccepted);
}

TEST(SharedCursorSender, RefusedSampleStillSpendsItsSequence) {
  auto s = std::move(*new_sender(kRoot, receiver_context(), 1));
  ASSERT_TRUE(s->seal({10, 10, 1}));
  // Visibility 2 is refused after sequence 2 has been taken, so the next good sample goes out as
  // 3. The receiver accepts the hole.
  EXPECT_EQ(code_of(s->seal({10, 10, 2})), kErrVisibilityInvalid);
  auto next = s->seal({11, 10, 0});
  ASSERT_TRUE(next);
  EXPECT_EQ(unmarshal_datagram(*next)->header.sequence, 3u);
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  auto got = r->receive(*next);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, payload(3, 11, 10, 0));
}

TEST(SharedCursorSender, ExhaustionCloseAndConstructors) {
  auto s = std::move(*new_sender(kRoot, receiver_context(), 0xFFFFFFFF));
  ASSERT_TRUE(s->seal({}));
  // After the last sequence the sender refuses to go on and does not wrap to 0.
  EXPECT_EQ(code_of(s->seal({})), kErrSequenceExhausted);
  s->close();
  s->close();
  // Once closed, the sender reports that ahead of its exhausted sequence.
  EXPECT_EQ(code_of(s->seal({})), kErrSenderClosed);

  // The sender checks only the surface up front; grant, lane and direction at every seal.
  ReceiverContext c = receiver_context();
  c.context.direction = 7;
  auto loose = new_sender(kRoot, c, 1);
  ASSERT_TRUE(loose);
  EXPECT_EQ(code_of((*loose)->seal({})), kErrDirectionInvalid);
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrDirectionInvalid);
  c = receiver_context();
  c.surface_generation = 0;
  EXPECT_EQ(code_of(new_sender(kRoot, c, 1)), kErrSurfaceGenerationInvalid);
  EXPECT_EQ(code_of(new_sender(kRoot, receiver_context(), 0)), kErrSequenceInvalid);
  // One byte below and one above the required 32. Each entry point that takes a root must refuse
  // both.
  for (size_t n : {31u, 33u}) {
    const Bytes root(n, 1);
    EXPECT_EQ(code_of(new_sender(root, receiver_context(), 1)), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(new_receiver(root, receiver_context())), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(seal(root, context(), payload(1))), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(open(root, context(), datagram(1))), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(derive(root, header())), kErrRootKeyInvalid);
  }

  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  r->close();
  r->close();
  // The datagram itself is good, so the closed state alone causes the refusal. The second close
  // above must do no harm.
  EXPECT_EQ(result_of(*r, datagram(1)), kErrReceiverClosed);
}

}  // namespace
}  // namespace cadrem::sharedcursor
