/*
 * Tests the annotation records, their sealed frames and the stroke state built from them. Helpers
 * build events and headers around one fixed root, grant, lane and surface; raw_frame and raw_event
 * write bytes that the real encoders would refuse. The codec tests compare exact bytes and error
 * codes, partly against a separate key derivation and AES-GCM. The stroke and stream tests send
 * events through a Sender and Receiver pair, or seal at a chosen sequence when a refused event has
 * left the two out of step.
 */
#include "records/annotation/annotation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/testing.h"
#include "records/collabrecord/testing/reference.h"
#include "records/featurecap/profiles.h"

namespace cadrem::annotation {
namespace {

using test_support::code_of;

using collabrecord::testing::concat;
using collabrecord::testing::reference_gcm_open;
using collabrecord::testing::reference_key;

Bytes hx(std::string s) {
  std::erase(s, ' ');
  return *hex_decode(s);
}

const Bytes kRoot(32, 0x5A);
const Bytes kGrant(16, 0x11);
const Bytes kLane(16, 0x22);
const Bytes kSurface(16, 0x33);
const Bytes kStrokeA(16, 0xA1);

// Generation 7 fits in a single CBOR byte, which the decode test relies on when it lengthens that
// integer by hand.
Context context(uint32_t direction = 1) {
  return Context{.generation = 7, .grant_id = kGrant, .lane_id = kLane, .direction = direction};
}
ReceiverContext receiver_context(uint32_t direction = 1) {
  return ReceiverContext{
      .context = context(direction), .surface_id = kSurface, .surface_generation = 2};
}

// The id is one byte repeated 16 times, so different n give different ids, up to the 256 that the
// completed stroke limit needs.
Bytes stroke(uint8_t n) { return Bytes(16, n); }

// Surface and sequence stay unset, as a Sender stamps its own; for the free functions bound()
// fills them.
Event begin(Bytes id, uint32_t x = 10, uint32_t y = 20) {
  return Event{.stroke_id = std::move(id),
               .kind = kKindBegin,
               .width = 3,
               .rgba = 0xFF0000FF,
               .point = {x, y}};
}
// x counts up from 0 and y is the largest allowed value, so the points are distinct. n is not
// limited, as tests need 0 and 25 points as well.
Event append(Bytes id, size_t n) {
  Event e{.stroke_id = std::move(id), .kind = kKindAppend};
  for (size_t i = 0; i < n; ++i) e.points.push_back({uint32_t(i), 65535});
  return e;
}
Event simple(uint32_t kind, Bytes id = {}) {
  return Event{.stroke_id = std::move(id), .kind = kind};
}

// An event as a free Seal would see it: surface and sequence filled in.
Event bound(Event e, uint32_t sequence) {
  e.surface_id = kSurface;
  e.surface_generation = 2;
  e.sequence = sequence;
  return e;
}

// Writes a frame without any check, so tests can offer what no encoder would produce.
Bytes raw_frame(const Header& h, ByteView ciphertext, uint32_t items = 11, uint32_t kind = 119,
                uint32_t version = 1) {
  // write_header omits the ciphertext length, so the length a decoder sees is that of the
  // ciphertext given here, whatever h says. The encoder limits leave room for the longest case, a
  // 401-byte ciphertext.
  cbor::Encoder e = cbor::new_encoder_with_limits(4096, 4096);
  e.array(items).uint(kind).uint(version);
  Family::write_header(e, h);
  e.bytes(ciphertext);
  return *e.output();
}

// The length 40 fits the clear event: 24 bytes of plaintext and a 16-byte tag.
Header header(uint32_t sequence = 1, uint32_t kind = kKindClear) {
  return Header{.generation = 7,
                .grant_id = kGrant,
                .lane_id = kLane,
                .direction = 1,
                .surface_id = kSurface,
                .surface_generation = 2,
                .sequence = sequence,
                .event_kind = kind,
                .ciphertext_length = 40};
}

// ---- protection ----

TEST(AnnotationFrame, LabelAndLimitFollowTheFeatureProfile) {
  // Label and frame limit are also kept in the feature profile; this test ties the two copies
  // together, so a change to one alone fails.
  auto profile = featurecap::require_profile(kFeature);
  ASSERT_TRUE(profile);
  EXPECT_EQ(kSuiteLabel, profile->feature_key_label + "/E2EE-v1");
  EXPECT_EQ(profile->maximum_frame_or_datagram_bytes, kMaxFrameBytes);
}

TEST(AnnotationFrame, ByteExactAadFrameAndCiphertext) {
  const Event clear = bound(simple(kKindClear), 1);
  const Bytes plaintext = *marshal_event(clear);
  // 0x86 opens an array of 6, 0x18 0x76 is record kind 118, 0x01 the version and 0x50 the head of
  // a 16-byte string. After the surface come generation 2, sequence 1 and kind 5, so the size is 5
  // + 16 + 3 = 24 bytes.
  EXPECT_EQ(plaintext, concat({hx("8618760150"), kSurface, hx("020105")}));
  ASSERT_EQ(plaintext.size(), 24u);

  // Frame and AAD share these 60 bytes: 6 up to the grant's string head, 16 of grant, 1 + 16 for
  // the lane, 2 + 16 for direction and surface, and 3 for surface generation, sequence and kind.
  const Bytes aad_prefix =
      concat({hx("8b1877010750"), kGrant, hx("50"), kLane, hx("0150"), kSurface, hx("020105")});
  const Bytes aad = *marshal_aad(header());
  // The AAD ends in the integer 40 (0x18 0x28), where the frame has the head of a 40-byte string
  // (0x58 0x28) and then the ciphertext.
  EXPECT_EQ(aad, concat({aad_prefix, hx("1828")}));

  auto frame = seal(kRoot, context(), clear);
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_EQ(frame->size(), aad_prefix.size() + 2 + 40);
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + aad_prefix.size() + 2),
            concat({aad_prefix, hx("5828")}));

  // An independent derivation and AES-GCM open the ciphertext with the AAD the frame implies.
  const Bytes info = concat({hx("002c"), as_bytes(kSuiteLabel), aad});
  const auto key = reference_key(kRoot, info);
  const Bytes ciphertext(frame->end() - 40, frame->end());
  EXPECT_EQ(reference_gcm_open(key.key, key.nonce, ciphertext, aad), plaintext);

  auto km = derive(kRoot, header());
  ASSERT_TRUE(km);
  EXPECT_EQ(km->labeled_info, info);
  EXPECT_EQ(Bytes(km->key.view().begin(), km->key.view().end()), key.key);
  EXPECT_EQ(Bytes(km->nonce.view().begin(), km->nonce.view().end()), key.nonce);

  auto decoded = unmarshal_encrypted(*frame);
  ASSERT_TRUE(decoded);
  // Decoding rebuilds the AAD from the frame, and it has to equal the one computed from the header
  // before sealing.
  EXPECT_EQ(decoded->aad, aad);
  EXPECT_EQ(decoded->header, header());
  EXPECT_EQ(*open(kRoot, context(), *frame), clear);
}

TEST(AnnotationFrame, SealingIsDeterministic) {
  const Event e = bound(append(kStrokeA, 24), 9);
  auto a = seal(kRoot, context(), e);
  auto b = seal(kRoot, context(), e);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Another sequence or direction changes the header, and with it the derived key and nonce, so
  // the same drawing gives a different frame.
  EXPECT_NE(*a, *seal(kRoot, context(), bound(append(kStrokeA, 24), 10)));
  EXPECT_NE(*a, *seal(kRoot, context(2), e));
}

TEST(AnnotationFrame, RootMustBe32Bytes) {
  for (size_t n : {31u, 33u}) {
    const Bytes root(n, 1);
    const Bytes frame = *seal(kRoot, context(), bound(simple(kKindClear), 1));
    EXPECT_EQ(code_of(derive(root, header())), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(seal(root, context(), bound(simple(kKindClear), 1))), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(open(root, context(), frame)), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(new_sender(root, receiver_context(), 1)), kErrRootKeyInvalid);
    EXPECT_EQ(code_of(new_receiver(root, receiver_context())), kErrRootKeyInvalid);
  }
}

TEST(AnnotationFrame, DecodeRefusals) {
  const Bytes ct(40, 0xC0);
  auto with = [](auto change) {
    Header h = header();
    change(h);
    return h;
  };
  Bytes trailing = raw_frame(header(), ct);
  trailing.push_back(0);
  Bytes long_generation = raw_frame(header(), ct);
  // Index 4 is the generation, after the array head, two bytes of record kind and the version. The
  // longer form also means 7, but the decoder accepts only the shortest one.
  long_generation.erase(long_generation.begin() + 4);  // 0x07 becomes 0x18 0x07
  long_generation.insert(long_generation.begin() + 4, {0x18, 0x07});
  const struct {
    const char* name;
    Bytes frame;
    std::string_view code;
  } cases[] = {
      {"empty", {}, kErrFrameTooLarge},
      {"513 bytes", Bytes(513, 0x80), kErrFrameTooLarge},
      {"ten items", raw_frame(header(), ct, 10), kErrFrameInvalid},
      {"event record type", raw_frame(header(), ct, 11, 118), kErrFrameInvalid},
      {"version 2", raw_frame(header(), ct, 11, 119, 2), kErrVersionMismatch},
      {"generation head", long_generation, kErrGenerationInvalid},
      {"grant 15", raw_frame(with([](Header& h) { h.grant_id.pop_back(); }), ct),
       kErrGrantIdInvalid},
      {"lane 17", raw_frame(with([](Header& h) { h.lane_id.push_back(0); }), ct),
       kErrLaneIdInvalid},
      {"direction 3", raw_frame(with([](Header& h) { h.direction = 3; }), ct),
       kErrDirectionInvalid},
      {"direction 0", raw_frame(with([](Header& h) { h.direction = 0; }), ct),
       kErrDirectionInvalid},
      {"surface 15", raw_frame(with([](Header& h) { h.surface_id.pop_back(); }), ct),
       kErrSurfaceIdInvalid},
      {"surface generation 0", raw_frame(with([](Header& h) { h.surface_generation = 0; }), ct),
       kErrSurfaceGenerationInvalid},
      {"sequence 0", raw_frame(with([](Header& h) { h.sequence = 0; }), ct), kErrSequenceInvalid},
      {"kind 6", raw_frame(with([](Header& h) { h.event_kind = 6; }), ct), kErrEventKindInvalid},
      {"ciphertext 15", raw_frame(header(), Bytes(15, 0)), kErrCiphertextLengthInvalid},
      {"ciphertext 401", raw_frame(header(), Bytes(401, 0)), kErrCiphertextLengthInvalid},
      {"trailing byte", trailing, cbor::kTrailingData},
  };
  // The 401-byte ciphertext makes a frame of 60 + 3 + 401 = 464 bytes, under the limit of 512, so
  // it reaches the ciphertext rule and is not stopped by size. Empty input shares its code with
  // the 513-byte one.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(unmarshal_encrypted(c.frame)), c.code) << c.name;
  }
  // The unchanged frame decodes although its ciphertext is only filler, since decoding does not
  // decrypt. It also shows that the refusals above come from the changes made.
  EXPECT_EQ(code_of(unmarshal_encrypted(raw_frame(header(), ct))), "ok");
}

TEST(AnnotationFrame, EncodeRefusals) {
  Header h = header();
  h.ciphertext_length = 15;
  EXPECT_EQ(code_of(derive(kRoot, h)), kErrCiphertextLengthInvalid);
  h.ciphertext_length = 401;
  EXPECT_EQ(code_of(derive(kRoot, h)), kErrCiphertextLengthInvalid);
  // The header claims 40 bytes and the ciphertext has 41, so the AAD built from this header would
  // not fit the frame.
  EXPECT_EQ(code_of(marshal_encrypted({header(), Bytes(41, 0), {}})), kErrCiphertextLengthInvalid);
  h = header();
  h.grant_id.clear();
  h.direction = 0;  // the first rule that fails decides
  EXPECT_EQ(code_of(marshal_aad(h)), kErrGrantIdInvalid);
}

TEST(AnnotationFrame, OpenRefusals) {
  const Event e = bound(begin(kStrokeA), 1);
  const Bytes frame = *seal(kRoot, context(), e);

  Context other = context();
  other.generation = 8;
  EXPECT_EQ(code_of(open(kRoot, other, frame)), kErrGenerationMismatch);
  other = context();
  other.grant_id[0] ^= 1;
  EXPECT_EQ(code_of(open(kRoot, other, frame)), kErrGrantBindingMismatch);
  other = context();
  other.lane_id[15] ^= 1;
  EXPECT_EQ(code_of(open(kRoot, other, frame)), kErrLaneBindingMismatch);
  EXPECT_EQ(code_of(open(kRoot, context(2), frame)), kErrDirectionMismatch);

  // The begin event has 49 bytes and its ciphertext 65, so the positions tried, 40, 27, 14 and 1
  // from the end, all lie in the ciphertext.
  for (size_t i = frame.size() - 40; i < frame.size(); i += 13) {
    Bytes damaged = frame;
    damaged[i] ^= 0x01;
    EXPECT_EQ(code_of(open(kRoot, context(), damaged)), kErrAuthenticationFailed) << i;
  }
  // A header field changed within its bounds breaks authentication.
  auto decoded = *unmarshal_encrypted(frame);
  // Sequence 2 is valid by itself, but it alters the AAD and the derived key, so opening fails at
  // the tag and not at a header rule.
  decoded.header.sequence = 2;
  EXPECT_EQ(code_of(open(kRoot, context(), *marshal_encrypted(decoded))), kErrAuthenticationFailed);

  // A correctly sealed event that disagrees with its header.
  Header h = Family::make_header(context(), e);
  // The header says sequence 1 and the event says 2. Sealing by hand under the header's own key
  // gets past authentication, which leaves record_matches to find the difference.
  const Bytes plaintext = *marshal_event(bound(begin(kStrokeA), 2));
  // make_header leaves the length at 0; it must be set before derive, because the AAD contains it.
  // The 16 is the size of the tag.
  h.ciphertext_length = static_cast<uint32_t>(plaintext.size() + 16);
  auto km = *derive(kRoot, h);
  auto gcm = *crypto::AesGcm::create(km.key);
  const Bytes forged = *marshal_encrypted({h, *gcm.seal(km.nonce, plaintext, *marshal_aad(h)), {}});
  EXPECT_EQ(code_of(open(kRoot, context(), forged)), kErrEventBindingMismatch);
}

// ---- event record ----

Bytes raw_event(std::initializer_list<uint32_t> head, std::initializer_list<uint32_t> tail,
                bool with_stroke = true, std::vector<uint32_t> coordinates = {},
                bool with_coordinates = false) {
  // head: items, kind; tail: the kind's integers after the stroke id
  auto it = head.begin();
  // The item count is taken as given and not derived from what follows, so a test can state a
  // wrong one.
  const uint32_t items = *it++;
  const uint32_t kind = *it;
  cbor::Encoder e;
  e.array(items).uint(118).uint(1).bytes(kSurface).uint(2).uint(1).uint(kind);
  if (with_stroke) e.bytes(kStrokeA);
  for (uint32_t v : tail) e.uint(v);
  // A separate flag is needed because an empty list could mean either an empty array or no array
  // at all.
  if (with_coordinates) {
    e.array(static_cast<uint32_t>(coordinates.size()));
    for (uint32_t v : coordinates) e.uint(v);
  }
  return *e.output();
}

TEST(AnnotationEvent, RoundTripsEveryKind) {
  for (const Event& e : {bound(begin(kStrokeA, 65535, 0), 1), bound(append(kStrokeA, 1), 2),
                         bound(append(kStrokeA, 24), 3), bound(simple(kKindEnd, kStrokeA), 4),
                         bound(simple(kKindUndo, kStrokeA), 5), bound(simple(kKindClear), 6)}) {
    auto bytes = marshal_event(e);
    ASSERT_TRUE(bytes) << e.kind << " " << bytes.error().text();
    EXPECT_EQ(*unmarshal_event(*bytes), e) << e.kind;
  }
  // An append of 24 points with the largest values and sequence is the largest event.
  Event big = bound(append(kStrokeA, 24), 0xFFFFFFFF);
  big.surface_generation = 0xFFFFFFFF;
  for (Point& p : big.points) p = {65535, 65535};
  // Array head, record kind and version take 4 bytes, the surface id 17, generation and sequence 5
  // each, the kind 1, the stroke id 17, the coordinate array head 2 and 48 coordinates 3 each: 195
  // in all, below the limit of 384.
  EXPECT_EQ(marshal_event(big)->size(), 195u);
  // Fields a kind does not use are neither written nor read back.
  Event clear = bound(simple(kKindClear, kStrokeA), 1);
  // Stroke id and width are set on a clear, yet the result equals a plain clear; a round trip
  // preserves only the fields that the kind uses.
  clear.width = 9;
  EXPECT_EQ(*unmarshal_event(*marshal_event(clear)), bound(simple(kKindClear), 1));
}

TEST(AnnotationEvent, MarshalRefusals) {
  auto with = [](Event e, auto change) {
    change(e);
    return e;
  };
  const struct {
    const char* name;
    Event event;
    std::string_view code;
  } cases[] = {
      {"surface 15", with(bound(begin(kStrokeA), 1), [](Event& e) { e.surface_id.pop_back(); }),
       kErrSurfaceIdInvalid},
      {"surface generation 0",
       with(bound(begin(kStrokeA), 1), [](Event& e) { e.surface_generation = 0; }),
       kErrSurfaceGenerationInvalid},
      {"sequence 0", bound(begin(kStrokeA), 0), kErrSequenceInvalid},
      {"stroke 15", bound(begin(Bytes(15, 1)), 1), kErrStrokeIdInvalid},
      {"x 65536", bound(begin(kStrokeA, 65536), 1), kErrCoordinateInvalid},
      {"width 0", with(bound(begin(kStrokeA), 1), [](Event& e) { e.width = 0; }), kErrWidthInvalid},
      {"width 65536", with(bound(begin(kStrokeA), 1), [](Event& e) { e.width = 65536; }),
       kErrWidthInvalid},
      {"append 0 points", bound(append(kStrokeA, 0), 1), kErrPointsInvalid},
      {"append 25 points", bound(append(kStrokeA, 25), 1), kErrPointsInvalid},
      {"append y 65536",
       with(bound(append(kStrokeA, 2), 1), [](Event& e) { e.points[1].y = 65536; }),
       kErrCoordinateInvalid},
      {"undo without stroke", bound(simple(kKindUndo), 1), kErrStrokeIdInvalid},
      {"kind 0", bound(simple(0), 1), kErrEventKindInvalid},
      {"kind 6", bound(simple(6), 1), kErrEventKindInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(marshal_event(c.event)), c.code) << c.name;
}

TEST(AnnotationEvent, UnmarshalRefusals) {
  Bytes long_x = raw_event({11, 1}, {10, 20, 3, 7});
  // x = 10 sits right after the stroke id; write it with a one-byte argument.
  const size_t x_at = long_x.size() - 4;
  // Stops the test if the layout changes, as the insert below would then damage some other field.
  ASSERT_EQ(long_x[x_at], 10);
  long_x.insert(long_x.begin() + static_cast<ptrdiff_t>(x_at), 0x18);
  Bytes trailing = raw_event({7, 3}, {});
  trailing.push_back(0);
  cbor::Encoder wrong_type;
  wrong_type.array(6).uint(117).uint(1).bytes(kSurface).uint(2).uint(1).uint(5);
  // rgba is given as a byte string while x, y and width are valid, so decoding gets as far as the
  // last field.
  cbor::Encoder rgba_bytes;
  rgba_bytes.array(11).uint(118).uint(1).bytes(kSurface).uint(2).uint(1).uint(1);
  rgba_bytes.bytes(kStrokeA).uint(1).uint(1).uint(1).bytes(Bytes{1});
  const struct {
    const char* name;
    Bytes data;
    std::string_view code;
  } cases[] = {
      {"empty", {}, kErrPlaintextTooLarge},
      {"385 bytes", Bytes(385, 0x86), kErrPlaintextTooLarge},
      {"not an array", hx("00"), kErrEventInvalid},
      {"record type 117", *wrong_type.output(), kErrEventInvalid},
      {"clear with a stroke id", raw_event({7, 5}, {}), kErrEventInvalid},
      {"end without its stroke id", raw_event({6, 3}, {}, false), kErrEventInvalid},
      {"kind 6", raw_event({7, 6}, {}), kErrEventKindInvalid},
      {"begin width 0", raw_event({11, 1}, {10, 20, 0, 7}), kErrWidthInvalid},
      {"begin x with a long head", long_x, kErrCoordinateInvalid},
      {"rgba not an integer", *rgba_bytes.output(), kErrRgbaInvalid},
      {"three coordinates", raw_event({8, 2}, {}, true, {1, 2, 3}, true), kErrPointsInvalid},
      {"fifty coordinates", raw_event({8, 2}, {}, true, std::vector<uint32_t>(50, 1), true),
       kErrPointsInvalid},
      {"no coordinates", raw_event({8, 2}, {}, true, {}, true), kErrPointsInvalid},
      {"coordinate 65536", raw_event({8, 2}, {}, true, {1, 65536}, true), kErrCoordinateInvalid},
      {"trailing byte", trailing, cbor::kTrailingData},
  };
  // A wrong item count is refused as soon as the kind is known, so a clear with 7 items and an end
  // with 6 give the general event error, not one about the stroke id. Fifty coordinates are 25
  // points, one too many.
  for (const auto& c : cases) EXPECT_EQ(code_of(unmarshal_event(c.data)), c.code) << c.name;
  EXPECT_EQ(code_of(unmarshal_event(raw_event({8, 2}, {}, true, {1, 2, 3, 4}, true))), "ok");
}

TEST(AnnotationSurfaceDescriptor, CodecAndRefusals) {
  const SurfaceDescriptor d{kSurface, 2};
  const Bytes bytes = *marshal_surface_descriptor(d);
  // 0x84 opens four items, 0x18 0x78 is record kind 120, 0x01 the version and 0x50 the head of the
  // surface id; the last byte is the generation.
  EXPECT_EQ(bytes, concat({hx("8418780150"), kSurface, hx("02")}));
  EXPECT_EQ(*unmarshal_surface_descriptor(bytes), d);
  EXPECT_EQ(code_of(marshal_surface_descriptor({Bytes(15, 0), 2})), kErrSurfaceIdInvalid);
  EXPECT_EQ(code_of(marshal_surface_descriptor({kSurface, 0})), kErrSurfaceGenerationInvalid);

  Bytes wrong_type = bytes;
  // Byte 2 holds the value of the record kind, byte 3 the version and the last byte the
  // generation, so the first three edits each hit one field and keep the length.
  wrong_type[2] = 0x77;
  Bytes version = bytes;
  version[3] = 0x02;
  Bytes zero_generation = bytes;
  zero_generation.back() = 0x00;
  Bytes trailing = bytes;
  trailing.push_back(0);
  const struct {
    Bytes data;
    std::string_view code;
  } cases[] = {
      {{}, cbor::kTruncatedOrOversized},
      {Bytes(4097, 0x84), cbor::kTruncatedOrOversized},
      {hx("83187801"), kErrResourceDescriptorInvalid},
      {wrong_type, kErrResourceDescriptorInvalid},
      {version, kErrVersionMismatch},
      {zero_generation, kErrSurfaceGenerationInvalid},
      {trailing, cbor::kTrailingData},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(unmarshal_surface_descriptor(c.data)), c.code);
}

// ---- Sender, Receiver and the stroke state ----

// One direction of a stream: what the Sender seals is handed to the peer's Receiver.
struct Stream {
  // Both ends start at sequence 1 and stay in step as long as the receiver accepts each frame.
  // After a refusal the sender has already moved on, so a later send() would meet a gap; tests
  // that continue seal by hand at the receiver's sequence.
  std::unique_ptr<Sender> sender = std::move(*new_sender(kRoot, receiver_context(), 1));
  std::unique_ptr<Receiver> receiver = std::move(*new_receiver(kRoot, receiver_context()));

  std::string send(Event e) {
    auto frame = sender->seal(std::move(e));
    if (!frame) return "seal: " + frame.error().code();
    return code_of(receiver->receive(*frame));
  }
};

TEST(AnnotationStrokes, BeginAppendEnd) {
  Stream s;
  EXPECT_EQ(s.send(begin(kStrokeA)), "ok");
  EXPECT_EQ(s.send(append(kStrokeA, 24)), "ok");
  EXPECT_EQ(s.send(simple(kKindEnd, kStrokeA)), "ok");
  const Snapshot snap = s.receiver->snapshot();
  EXPECT_EQ(snap.total_points, 25u);
  EXPECT_EQ(snap.next_sequence, 4u);
  EXPECT_TRUE(snap.active.empty());
  ASSERT_EQ(snap.completed.size(), 1u);
  EXPECT_EQ(snap.completed[0].stroke_id, kStrokeA);
  EXPECT_EQ(snap.completed[0].width, 3u);
  EXPECT_EQ(snap.completed[0].rgba, 0xFF0000FFu);
  ASSERT_EQ(snap.completed[0].points.size(), 25u);
  EXPECT_EQ(snap.completed[0].points[0], (Point{10, 20}));
  EXPECT_EQ(snap.completed[0].points[24], (Point{23, 65535}));
}

TEST(AnnotationStrokes, ActiveStrokeLimit) {
  Stream s;
  for (uint8_t i = 0; i < 8; ++i) ASSERT_EQ(s.send(begin(stroke(i))), "ok");
  // The refused begin leaves the receiver expecting its sequence again; resend it under that one.
  auto frame = s.sender->seal(begin(stroke(8)));
  EXPECT_EQ(code_of(s.receiver->receive(*frame)), kErrActiveStrokeLimitExceeded);
  EXPECT_EQ(s.receiver->snapshot().next_sequence, 9u);
  // Ending stroke 0 at sequence 9, the one the refused begin had, frees a place, and the begin
  // then goes in at 10. The sender cannot be used for this, as it has already spent 9.
  auto end0 = seal(kRoot, context(), bound(simple(kKindEnd, stroke(0)), 9));
  EXPECT_EQ(code_of(s.receiver->receive(*end0)), "ok");
  auto again = seal(kRoot, context(), bound(begin(stroke(8)), 10));
  EXPECT_EQ(code_of(s.receiver->receive(*again)), "ok");
  EXPECT_EQ(s.receiver->snapshot().active.size(), 8u);
}

TEST(AnnotationStrokes, PointLimitReachedExactly) {
  Stream s;
  ASSERT_EQ(s.send(begin(stroke(1))), "ok");
  // 1 + 1365 * 24 + 6 = 32767, one below the limit, so the next begin fills it exactly.
  for (int i = 0; i < 1365; ++i) ASSERT_EQ(s.send(append(stroke(1), 24)), "ok");
  ASSERT_EQ(s.send(append(stroke(1), 6)), "ok");
  ASSERT_EQ(s.receiver->snapshot().total_points, 32767u);
  EXPECT_EQ(s.send(begin(stroke(2))), "ok");
  EXPECT_EQ(s.receiver->snapshot().total_points, 32768u);
  // This append would make 32769 points. The code has no seal prefix, so the sender let the event
  // through and the receiver refused it.
  EXPECT_EQ(s.send(append(stroke(2), 1)), kErrPointLimitExceeded);
  EXPECT_EQ(s.receiver->snapshot().total_points, 32768u);
}

TEST(AnnotationStrokes, CompletedStrokeLimitAndUndo) {
  Stream s;
  // Two events per stroke use up sequences 1 to 512 and fill the completed list with 256 strokes
  // of one point each.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(s.send(begin(stroke(uint8_t(i)))), "ok");
    ASSERT_EQ(s.send(simple(kKindEnd, stroke(uint8_t(i)))), "ok");
  }
  // The 256 ids made of one repeated byte are all taken, so this one mixes two byte values.
  Bytes extra(16, 0xEE);
  extra[0] = 1;
  ASSERT_EQ(s.send(begin(extra)), "ok");  // sequence 513
  auto end = seal(kRoot, context(), bound(simple(kKindEnd, extra), 514));
  EXPECT_EQ(code_of(s.receiver->receive(*end)), kErrCompletedStrokeLimitExceeded);
  // Undo takes sequence 514, which the refused end did not use up, and makes room for the same end
  // at 515.
  auto undo = seal(kRoot, context(), bound(simple(kKindUndo, stroke(7)), 514));
  EXPECT_EQ(code_of(s.receiver->receive(*undo)), "ok");
  end = seal(kRoot, context(), bound(simple(kKindEnd, extra), 515));
  EXPECT_EQ(code_of(s.receiver->receive(*end)), "ok");
  const Snapshot snap = s.receiver->snapshot();
  ASSERT_EQ(snap.completed.size(), 256u);
  EXPECT_EQ(snap.completed[6].stroke_id, stroke(6));
  EXPECT_EQ(snap.completed[7].stroke_id, stroke(8));  // the others keep their order
  EXPECT_EQ(snap.completed.back().stroke_id, extra);
  // The first 256 strokes and the extra one make 257 points, and the undo removed one.
  EXPECT_EQ(snap.total_points, 256u);
}

TEST(AnnotationStrokes, IdentifierLifecycle) {
  // Each step is offered at the receiver's next sequence; refusals do not consume it.
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  uint32_t next = 1;
  auto offer = [&](Event e) {
    auto out = code_of(r->receive(*seal(kRoot, context(), bound(std::move(e), next))));
    if (out == "ok") ++next;
    return out;
  };
  EXPECT_EQ(offer(simple(kKindEnd, kStrokeA)), kErrStrokeNotActive);
  EXPECT_EQ(offer(append(kStrokeA, 1)), kErrStrokeNotActive);
  EXPECT_EQ(offer(begin(kStrokeA)), "ok");
  EXPECT_EQ(offer(begin(kStrokeA)), kErrStrokeIdReused);
  EXPECT_EQ(offer(simple(kKindUndo, kStrokeA)), kErrStrokeNotCompleted);
  EXPECT_EQ(offer(simple(kKindEnd, kStrokeA)), "ok");
  EXPECT_EQ(offer(begin(kStrokeA)), kErrStrokeIdReused);
  EXPECT_EQ(offer(append(kStrokeA, 1)), kErrStrokeNotActive);
  EXPECT_EQ(offer(simple(kKindUndo, kStrokeA)), "ok");
  EXPECT_EQ(offer(simple(kKindUndo, kStrokeA)), kErrStrokeNotCompleted);
  EXPECT_EQ(offer(begin(kStrokeA)), "ok");
  EXPECT_EQ(offer(simple(kKindEnd, kStrokeA)), "ok");
  // One stroke is completed and another still open at this point, so the clear is seen to empty
  // both lists.
  EXPECT_EQ(offer(begin(stroke(2))), "ok");
  EXPECT_EQ(offer(simple(kKindClear)), "ok");
  const Snapshot cleared = r->snapshot();
  EXPECT_TRUE(cleared.active.empty() && cleared.completed.empty());
  EXPECT_EQ(cleared.total_points, 0u);
  EXPECT_EQ(offer(begin(kStrokeA)), "ok");
  EXPECT_EQ(r->snapshot().next_sequence, next);
}

// check() tries an event on a copy of the strokes: the answer receive() would give, no change.
TEST(AnnotationStrokes, CheckTriesOnACopy) {
  Stream s;
  ASSERT_EQ(s.send(begin(kStrokeA)), "ok");
  const std::pair<Event, std::string_view> cases[] = {
      {append(stroke(9), 1), kErrStrokeNotActive},
      {begin(kStrokeA), kErrStrokeIdReused},
      {simple(kKindUndo, kStrokeA), kErrStrokeNotCompleted},
      {append(kStrokeA, 3), "ok"},
      {simple(kKindClear), "ok"},
  };
  for (const auto& [event, code] : cases) {
    // Sequence 2 can be tried five times in a row, because check() does not use it up.
    EXPECT_EQ(code_of(s.receiver->check(bound(event, 2))), code);
    const Snapshot after = s.receiver->snapshot();
    EXPECT_EQ(after.next_sequence, 2u);
    EXPECT_EQ(after.total_points, 1u);
    ASSERT_EQ(after.active.size(), 1u);
    EXPECT_EQ(after.active[0].points.size(), 1u);
  }
}

TEST(AnnotationStrokes, SnapshotIsADeepCopy) {
  Stream s;
  ASSERT_EQ(s.send(begin(kStrokeA)), "ok");
  Snapshot snap = s.receiver->snapshot();
  snap.active[0].points.clear();
  snap.active[0].stroke_id[0] ^= 1;
  EXPECT_EQ(s.receiver->snapshot().active[0].points.size(), 1u);
  EXPECT_EQ(s.receiver->snapshot().active[0].stroke_id, kStrokeA);
}

TEST(AnnotationStream, RefusedLocalEventDoesNotDesynchronise) {
  Stream s;
  EXPECT_EQ(s.send(begin(kStrokeA)), "ok");
  // Refused before anything is encrypted: it must not spend sequence 2.
  EXPECT_EQ(s.send(append(kStrokeA, 25)), std::string("seal: ") + std::string(kErrPointsInvalid));
  // A good append now gets sequence 2; had the refused one spent it, this frame would carry 3 and
  // the receiver would report a gap.
  auto frame = s.sender->seal(append(kStrokeA, 24));
  ASSERT_TRUE(frame);
  EXPECT_EQ(unmarshal_encrypted(*frame)->header.sequence, 2u);
  EXPECT_EQ(code_of(s.receiver->receive(*frame)), "ok");
  EXPECT_EQ(s.send(simple(kKindEnd, kStrokeA)), "ok");
  EXPECT_EQ(s.receiver->snapshot().total_points, 25u);
}

TEST(AnnotationStream, SenderStampsItsSurfaceAndSequence) {
  Stream s;
  Event e = begin(kStrokeA);
  e.surface_id = Bytes(16, 0x99);
  e.surface_generation = 77;
  e.sequence = 1000;
  auto frame = s.sender->seal(e);
  ASSERT_TRUE(frame);
  const Header h = unmarshal_encrypted(*frame)->header;
  EXPECT_EQ(h.surface_id, kSurface);
  EXPECT_EQ(h.surface_generation, 2u);
  EXPECT_EQ(h.sequence, 1u);
  EXPECT_EQ(h.event_kind, kKindBegin);
}

TEST(AnnotationStream, OrderReplayAndGap) {
  Stream s;
  const Bytes f1 = *s.sender->seal(begin(kStrokeA));
  const Bytes f2 = *s.sender->seal(append(kStrokeA, 1));
  const Bytes f3 = *s.sender->seal(append(kStrokeA, 1));
  EXPECT_EQ(code_of(s.receiver->receive(f1)), "ok");
  EXPECT_EQ(code_of(s.receiver->receive(f1)), kErrSequenceReplayed);
  // f3 arrives while 2 is expected. The refusal does not end the stream: the same frame is
  // accepted below, once f2 has filled the gap.
  EXPECT_EQ(code_of(s.receiver->receive(f3)), kErrSequenceGap);
  EXPECT_EQ(s.receiver->snapshot().next_sequence, 2u);
  EXPECT_EQ(code_of(s.receiver->receive(f2)), "ok");
  EXPECT_EQ(code_of(s.receiver->receive(f3)), "ok");
  EXPECT_EQ(s.receiver->snapshot().total_points, 3u);
}

TEST(AnnotationStream, ReceiverBindingRefusals) {
  auto r = std::move(*new_receiver(kRoot, receiver_context(2)));
  const Bytes for_direction_1 = *seal(kRoot, context(1), bound(begin(kStrokeA), 1));
  EXPECT_EQ(code_of(r->receive(for_direction_1)), kErrDirectionMismatch);
  Event other_surface = bound(begin(kStrokeA), 1);
  other_surface.surface_generation = 3;
  // The frame is sealed correctly for surface generation 3, so it is the receiver's own surface
  // check that refuses it.
  EXPECT_EQ(code_of(r->receive(*seal(kRoot, context(2), other_surface))), kErrSurfaceMismatch);
  Bytes damaged = *seal(kRoot, context(2), bound(begin(kStrokeA), 1));
  damaged.back() ^= 0x80;
  EXPECT_EQ(code_of(r->receive(damaged)), kErrAuthenticationFailed);
  // None of the three refusals moved the sequence, so a good frame at 1 still goes in.
  EXPECT_EQ(r->snapshot().next_sequence, 1u);
  EXPECT_EQ(code_of(r->receive(*seal(kRoot, context(2), bound(begin(kStrokeA), 1)))), "ok");
}

TEST(AnnotationStream, ConstructorRefusals) {
  EXPECT_EQ(code_of(new_sender(kRoot, receiver_context(), 0)), kErrSequenceInvalid);
  ReceiverContext c = receiver_context();
  // Both constructors run the header rules over their context, so a bad direction, surface or lane
  // is found before the first frame.
  c.context.direction = 3;
  EXPECT_EQ(code_of(new_sender(kRoot, c, 1)), kErrDirectionInvalid);
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrDirectionInvalid);
  c = receiver_context();
  c.surface_generation = 0;
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrSurfaceGenerationInvalid);
  c = receiver_context();
  c.context.lane_id.clear();
  EXPECT_EQ(code_of(new_sender(kRoot, c, 1)), kErrLaneIdInvalid);
}

TEST(AnnotationStream, ConcurrentSealsNeverShareASequence) {
  auto sender = std::move(*new_sender(kRoot, receiver_context(), 1));
  // Each thread writes only to its own inner vector, and the outer one keeps its size while they
  // run, so the results need no lock.
  std::vector<std::vector<uint32_t>> seen(4);
  {
    // The jthreads join when this block ends, so the results are read below only after the threads
    // are done.
    std::vector<std::jthread> threads;
    for (auto& out : seen) {
      threads.emplace_back([&sender, &out] {
        for (int i = 0; i < 50; ++i) {
          out.push_back(unmarshal_encrypted(*sender->seal(simple(kKindClear)))->header.sequence);
        }
      });
    }
  }
  std::set<uint32_t> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  // Four threads of 50 seals must give 200 distinct numbers; with 1 as the lowest and 200 as the
  // highest there is neither a duplicate nor a gap.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 200u);
}

TEST(AnnotationStream, SenderExhaustsAtTheLargestSequence) {
  // The largest 32-bit number is still good for one frame. After it the sender must stop, as
  // wrapping round would give 0, which is not a valid sequence.
  auto sender = std::move(*new_sender(kRoot, receiver_context(), 0xFFFFFFFF));
  auto frame = sender->seal(simple(kKindClear));
  ASSERT_TRUE(frame);
  EXPECT_EQ(unmarshal_encrypted(*frame)->header.sequence, 0xFFFFFFFFu);
  EXPECT_EQ(code_of(sender->seal(simple(kKindClear))), kErrSequenceExhausted);
}

TEST(AnnotationStream, CloseIsFinalAndIdempotent) {
  Stream s;
  ASSERT_EQ(s.send(begin(kStrokeA)), "ok");
  // Sealed while the sender was open and at the sequence the receiver expects, so its refusal
  // below can only come from closing.
  const Bytes pending = *s.sender->seal(append(kStrokeA, 1));
  s.sender->close();
  s.sender->close();
  EXPECT_EQ(code_of(s.sender->seal(simple(kKindClear))), kErrSenderClosed);
  s.receiver->close();
  s.receiver->close();
  EXPECT_EQ(code_of(s.receiver->receive(pending)), kErrReceiverClosed);
  const Snapshot snap = s.receiver->snapshot();
  EXPECT_TRUE(snap.active.empty());
  EXPECT_EQ(snap.total_points, 0u);
  // Closing empties the strokes but keeps the sequence reached: the begin was 1, so 2 is still
  // next.
  EXPECT_EQ(snap.next_sequence, 2u);
}

}  // namespace
}  // namespace cadrem::annotation
