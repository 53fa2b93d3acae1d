// The protection shared by every collaboration record family (annotation, shared cursor, document,
// whiteboard, playback). A record travels as one canonical frame
//
//   [kind, 1, <family header fields...>, ciphertext]
//
// whose associated data is the same array with the ciphertext replaced by its length, so the
// header is authenticated without travelling twice. Each record gets its own AES-256-GCM key and
// nonce, derived from the session root, the family's label and that associated data; nothing random
// enters, so the same inputs always give the same frame.
//
// A family describes itself with a table type F (header codec, record codec, codes, limits, and
// the hooks of its state machine), checked by the RecordFamily concept; Protection<F>, Sender<F>
// and Receiver<F> below are the one implementation all families share.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "crypto/crypto.h"
#include "peer/cbor/cbor.h"

namespace cadrem::collabrecord {

inline constexpr size_t kTagSize = crypto::kGcmTagSize;
inline constexpr size_t kKeySize = crypto::kGcmKeySize;
inline constexpr size_t kNonceSize = crypto::kGcmNonceSize;
inline constexpr size_t kDerivedSize = kKeySize + kNonceSize;  // 44
inline constexpr size_t kIdSize = 16;
inline constexpr size_t kDigestSize = 32;
inline constexpr uint32_t kDirectionMin = 1;
inline constexpr uint32_t kDirectionMax = 2;

enum class Derivation {
  // 32-byte root; info = 0x00 0x2C (the output length) || label || AAD.
  kLengthPrefixed,
  // 64-byte root; info = label || AAD: one HMAC-SHA-512 block without the length prefix.
  kOneBlock,
};

// Key and nonce of exactly one record.
struct KeyMaterial {
  SecretBytes key;     // 32 bytes, AES-256
  SecretBytes nonce;   // 12 bytes, never sent
  Bytes labeled_info;  // the derivation's info input
  // Overwrites key, nonce and info with zeros.
  void zero();
};

// The info of one record's derivation.
Bytes labeled_info(Derivation derivation, std::string_view label, ByteView aad);
// Key and nonce for one record: HKDF-Expand-SHA-512 of the root (used as the PRK, no Extract
// step) with the labeled info. The caller has checked the root's length.
Result<KeyMaterial> derive_key_material(Derivation derivation, ByteView root,
                                        std::string_view label, ByteView aad);

// The codes a family reports from the shared layer. Empty entries are steps the family lacks.
struct Codes {
  // The binding's own items, for families that read them through read_binding.
  std::string_view generation_invalid = {};
  std::string_view grant_id_invalid = {};
  std::string_view lane_id_invalid = {};
  std::string_view direction_invalid = {};
  bool nonzero_generation = false;  // a header of generation 0 is refused as generation_invalid
  std::string_view root_key_invalid;
  std::string_view sender_closed;
  std::string_view receiver_closed;
  std::string_view exhausted;  // the Sender's counter wrapped
  std::string_view replayed;   // sequence below the expected one
  std::string_view gap;        // sequence above the expected one
  std::string_view generation_mismatch;
  std::string_view grant_mismatch;
  std::string_view lane_mismatch;
  std::string_view direction_mismatch;
  std::string_view authentication_failed;
  std::string_view payload_digest_mismatch;  // families whose header carries the plaintext digest
  std::string_view binding_mismatch;         // opened record unlike its header
  std::string_view ciphertext_length_invalid;
  std::string_view plaintext_too_large;  // families with a sealing bound beyond the record codec's
};

// Who sealed a record: the grant's generation, the grant, the lane it travels on and the sending
// direction. Every family's header starts with it, and the receiving side holds the one it expects.
struct Binding {
  uint32_t generation = 0;
  Bytes grant_id{};  // 16 bytes
  Bytes lane_id{};   // the stream or datagram lane, 16 bytes
  uint32_t direction = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// The expected binding as the receiving side holds it: a Binding, a context with a `binding`
// member, or a context that carries the four fields itself.
struct BindingView {
  uint32_t generation = 0;
  ByteView grant_id;
  ByteView lane_id;
  uint32_t direction = 0;
};

template <typename C>
requires requires(const C& c) {
  { c.generation } -> std::convertible_to<uint32_t>;
  { c.grant_id } -> std::convertible_to<ByteView>;
  { c.lane_id } -> std::convertible_to<ByteView>;
  { c.direction } -> std::convertible_to<uint32_t>;
}
BindingView binding_of(const C& c) { return {c.generation, c.grant_id, c.lane_id, c.direction}; }
template <typename C>
requires requires(const C& c) {
  { c.binding } -> std::convertible_to<const Binding&>;
}
BindingView binding_of(const C& c) { return binding_of(c.binding); }

// An owned copy, as a header made from a context carries it.
Binding copy_binding(const BindingView& v);
template <typename C>
Binding copy_binding(const C& c) {
  return copy_binding(binding_of(c));
}

// Puts a binding into a header or context that carries the four fields itself.
template <typename T>
requires requires(T& t) {
  t.generation = uint32_t{};
  t.grant_id = Bytes{};
  t.lane_id = Bytes{};
  t.direction = uint32_t{};
}
void set_binding(T& t, Binding b) {
  t.generation = b.generation;
  t.grant_id = std::move(b.grant_id);
  t.lane_id = std::move(b.lane_id);
  t.direction = b.direction;
}

// The four items in wire order, through cbor's codec or another with the same calls (the
// diagnostic bundle's).
template <typename Encoder>
void write_binding(Encoder& e, const BindingView& b) {
  e.uint(b.generation).bytes(b.grant_id).bytes(b.lane_id).uint(b.direction);
}
template <typename Encoder>
void write_binding(Encoder& e, const Binding& b) {
  write_binding(e, binding_of(b));
}
template <typename Decoder>
Result<Binding> read_binding(Decoder& d, const Codes& codes) {
  Binding b;
  CADREM_ASSIGN(b.generation, d.uint32(codes.generation_invalid));
  CADREM_ASSIGN(b.grant_id, d.bytes_bounded(kIdSize, kIdSize, codes.grant_id_invalid));
  CADREM_ASSIGN(b.lane_id, d.bytes_bounded(kIdSize, kIdSize, codes.lane_id_invalid));
  CADREM_ASSIGN(b.direction, d.uint32(codes.direction_invalid));
  return b;
}
// ... into a header that carries the four fields itself.
template <typename Decoder, typename H>
Status read_binding_into(Decoder& d, const Codes& codes, H& h) {
  CADREM_ASSIGN(Binding b, read_binding(d, codes));
  set_binding(h, std::move(b));
  return ok();
}
// The generation (where the family refuses 0) and the identifier lengths, for families that check
// the direction later among their own fields.
Status validate_binding_ids(const BindingView& b, const Codes& codes);
inline Status validate_binding_ids(const Binding& b, const Codes& codes) {
  return validate_binding_ids(binding_of(b), codes);
}
// ... and then the direction's range.
Status validate_binding(const BindingView& b, const Codes& codes);
inline Status validate_binding(const Binding& b, const Codes& codes) {
  return validate_binding(binding_of(b), codes);
}
// A received binding against the expected one, in the fixed order generation, grant, lane,
// direction.
Status check_binding(const BindingView& got, const BindingView& expected, const Codes& codes);
void wipe_binding(Binding& b);

// A decoded or to-be-encoded frame.
template <typename Header>
struct Encrypted {
  Header header;
  Bytes ciphertext;  // AES-GCM output, tag last
  Bytes aad;         // filled by decoding; ignored when encoding
};

// What a family table F provides. Beyond these, a family may define bind_resource(const Header&,
// const Context&), run after the common binding, and validate_open(ByteView root, const Context&),
// run before a frame is decoded. The sender and receiver hooks are required where Sender<F> and
// Receiver<F> are used.
template <typename F>
concept RecordFamily = requires(cbor::Encoder& e, cbor::Decoder& d, const typename F::Header& h,
                                const typename F::Record& r, const typename F::Context& c,
                                ByteView bytes) {
  typename F::Header;
  typename F::Record;
  typename F::Context;
  { binding_of(h) } -> std::same_as<BindingView>;
  { h.ciphertext_length } -> std::convertible_to<uint32_t>;
  { binding_of(c) } -> std::same_as<BindingView>;
  { F::kLabel } -> std::convertible_to<std::string_view>;
  { F::kDerivation } -> std::convertible_to<Derivation>;
  { F::kRootSize } -> std::convertible_to<size_t>;
  { F::kCodes } -> std::convertible_to<Codes>;
  { F::kFrame } -> std::convertible_to<cbor::RecordFormat>;
  { F::kCiphertextMin } -> std::convertible_to<size_t>;
  { F::kCiphertextMax } -> std::convertible_to<size_t>;
  {
    F::kPayloadDigest
    } -> std::convertible_to<bool>;  // the header carries SHA-256 of the plaintext
  // The header items between the version and the ciphertext, the binding first (through
  // write_binding, read_binding and validate_binding).
  F::write_header(e, h);
  { F::read_header(d) } -> std::same_as<Result<typename F::Header>>;
  { F::validate_header(h) } -> std::same_as<Status>;
  { F::marshal_record(r, c) } -> std::same_as<Result<Bytes>>;
  { F::unmarshal_record(bytes, c) } -> std::same_as<Result<typename F::Record>>;
  // Length and digest are filled in by the caller.
  { F::make_header(c, r) } -> std::same_as<typename F::Header>;
  { F::record_matches(r, h) } -> std::same_as<bool>;
};

// The numbering hooks: stamp() turns the caller's input into the record of one sequence.
template <typename F>
concept SendingFamily = RecordFamily<F> && requires(ByteView root, typename F::ReceiverContext& rc,
                                                    typename F::SenderInput input, uint32_t& next) {
  requires std::same_as<decltype(rc.context), typename F::Context>;
  { F::kAdvanceBeforeSeal } -> std::convertible_to<bool>;
  { F::validate_sender(root, rc, next) } -> std::same_as<Status>;
  { F::stamp(rc, std::move(input), next) } -> std::same_as<typename F::Record>;
  F::close_sender(rc, next);
};

// The state machine a Receiver runs: admit() before opening; apply() changes nothing when it
// fails. A family whose State is not copyable defines copy_state(const State&) for check().
template <typename F>
concept ReceivingFamily = RecordFamily<F> &&
    requires(ByteView root, typename F::ReceiverContext& rc, typename F::State& state,
             const typename F::Header& h, const typename F::Record& r, uint32_t& next) {
  requires std::same_as<decltype(rc.context), typename F::Context>;
  { F::sequence(h) } -> std::same_as<uint32_t>;
  { F::validate_receiver(root, rc) } -> std::same_as<Status>;
  { F::check_resource(h, rc) } -> std::same_as<Status>;
  { F::admit(state, rc, h) } -> std::same_as<Status>;
  { F::apply(state, rc, r) } -> std::same_as<Status>;
  { F::snapshot(state, next) } -> std::same_as<typename F::Snapshot>;
  F::close_receiver(state, rc, next);
};

template <RecordFamily F>
struct Protection {
  using Header = typename F::Header;
  using Record = typename F::Record;
  using Context = typename F::Context;
  using Frame = Encrypted<Header>;

  static Result<Bytes> marshal_aad(const Header& h) {
    CADREM_TRY(F::validate_header(h));
    cbor::Encoder e = cbor::begin_record(F::kFrame);
    F::write_header(e, h);
    e.uint(h.ciphertext_length);
    return output(e);
  }

  static Result<Bytes> marshal_encrypted(const Frame& f) {
    CADREM_TRY(F::validate_header(f.header));
    if (f.header.ciphertext_length != f.ciphertext.size()) {
      return fail(F::kCodes.ciphertext_length_invalid);
    }
    cbor::Encoder e = cbor::begin_record(F::kFrame);
    F::write_header(e, f.header);
    e.bytes(f.ciphertext);
    return output(e);
  }

  // The length of the frame that seals a `plaintext_size`-byte record under `h`, which a sender
  // reserves before sealing; a digest the family carries counts at its full size.
  static Result<size_t> sealed_length(Header h, size_t plaintext_size) {
    if constexpr (requires { h.payload_sha256; }) h.payload_sha256 = Bytes(kDigestSize, 0);
    const auto n = static_cast<uint32_t>(plaintext_size + kTagSize);
    h.ciphertext_length = n;
    CADREM_ASSIGN(Bytes frame,
                  marshal_encrypted({.header = std::move(h), .ciphertext = Bytes(n, 0), .aad = {}}));
    return frame.size();
  }

  static Result<Frame> unmarshal_encrypted(ByteView frame) {
    CADREM_ASSIGN(cbor::Decoder d, cbor::open_record(frame, F::kFrame));
    Frame f;
    CADREM_ASSIGN(f.header, F::read_header(d));
    CADREM_ASSIGN(f.ciphertext, d.bytes_bounded(F::kCiphertextMin, F::kCiphertextMax,
                                                F::kCodes.ciphertext_length_invalid));
    CADREM_TRY(d.done());
    f.header.ciphertext_length = static_cast<uint32_t>(f.ciphertext.size());
    CADREM_TRY(F::validate_header(f.header));
    CADREM_ASSIGN(f.aad, marshal_aad(f.header));
    CADREM_TRY(cbor::check_canonical(frame, marshal_encrypted(f), F::kFrame.non_canonical_code));
    return f;
  }

  static Result<KeyMaterial> derive(ByteView root, const Header& h) {
    CADREM_TRY(check_root(root));
    CADREM_ASSIGN(Bytes aad, marshal_aad(h));
    return derive_key_material(F::kDerivation, root, F::kLabel, aad);
  }

  // The header's session binding against what the receiving side expects, in the fixed order.
  static Status bind(const Header& h, const Context& c) {
    CADREM_TRY(check_binding(binding_of(h), binding_of(c), F::kCodes));
    if constexpr (requires { F::bind_resource(h, c); }) CADREM_TRY(F::bind_resource(h, c));
    return ok();
  }

  static Result<Bytes> seal(ByteView root, const Context& c, const Record& record) {
    if constexpr (requires { F::validate_open(root, c); }) CADREM_TRY(F::validate_open(root, c));
    CADREM_ASSIGN(Bytes plaintext, F::marshal_record(record, c));
    WipeOnExit wipe_plaintext(plaintext);
    if constexpr (!F::kCodes.plaintext_too_large.empty()) {
      if (plaintext.size() > F::kMaxSealPlaintext) {
        return fail(F::kCodes.plaintext_too_large);
      }
    }
    Frame f;
    f.header = F::make_header(c, record);
    f.header.ciphertext_length = static_cast<uint32_t>(plaintext.size() + kTagSize);
    if constexpr (F::kPayloadDigest) {
      const crypto::Digest256 digest = crypto::sha256(plaintext);
      f.header.payload_sha256.assign(digest.begin(), digest.end());
    }
    CADREM_ASSIGN(Bytes aad, marshal_aad(f.header));
    WipeOnExit wipe_aad(aad);
    CADREM_TRY(check_root(root));
    CADREM_ASSIGN(KeyMaterial km, derive_key_material(F::kDerivation, root, F::kLabel, aad));
    CADREM_ASSIGN(crypto::AesGcm gcm, crypto::AesGcm::create(km.key));
    CADREM_ASSIGN(f.ciphertext, gcm.seal(km.nonce, plaintext, aad));
    km.zero();
    WipeOnExit wipe_ciphertext(f.ciphertext);
    return marshal_encrypted(f);
  }

  static Result<Record> open(ByteView root, const Context& c, ByteView frame) {
    if constexpr (requires { F::validate_open(root, c); }) CADREM_TRY(F::validate_open(root, c));
    CADREM_ASSIGN(Frame f, unmarshal_encrypted(frame));
    return open_decoded(root, c, f);
  }

  // Opening once the frame has been decoded (the Receiver checks order in between).
  static Result<Record> open_decoded(ByteView root, const Context& c, const Frame& f) {
    CADREM_TRY(bind(f.header, c));
    CADREM_TRY(check_root(root));
    CADREM_ASSIGN(KeyMaterial km, derive_key_material(F::kDerivation, root, F::kLabel, f.aad));
    auto gcm = crypto::AesGcm::create(km.key);
    if (!gcm) return fail(F::kCodes.authentication_failed);
    auto plaintext = gcm->open(km.nonce, f.ciphertext, f.aad);
    km.zero();
    if (!plaintext) return fail(F::kCodes.authentication_failed);
    if constexpr (F::kPayloadDigest) {
      crypto::Digest256 digest = crypto::sha256(*plaintext);
      const bool same = crypto::constant_time_equal(digest, f.header.payload_sha256);
      secure_wipe(digest.data(), digest.size());
      if (!same) return fail(F::kCodes.payload_digest_mismatch);
    }
    CADREM_ASSIGN(Record record, F::unmarshal_record(*plaintext, c));
    if (!F::record_matches(record, f.header)) return fail(F::kCodes.binding_mismatch);
    return record;
  }

  static Status check_root(ByteView root) {
    if (root.size() != F::kRootSize) return fail(F::kCodes.root_key_invalid);
    return ok();
  }

 private:
  // The frame limit is the family's own size bound, reported with its own code.
  static Result<Bytes> output(const cbor::Encoder& e) {
    auto out = e.output();
    if (!out && !F::kFrame.size_code.empty() && out.error().is(cbor::kFrameTooLarge)) {
      return fail(F::kFrame.size_code);
    }
    return out;
  }
};

// Numbers and seals the records of one direction. One mutex covers a whole seal, so records leave
// in sequence order.
template <SendingFamily F>
class Sender {
 public:
  using ReceiverContext = typename F::ReceiverContext;

  static Result<std::unique_ptr<Sender>> create(ByteView root, const ReceiverContext& context,
                                                uint32_t first) {
    CADREM_TRY(F::validate_sender(root, context, first));
    return std::unique_ptr<Sender>(new Sender(root, context, first));
  }

  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The next frame. The family either spends the sequence only once the frame exists (a refused
  // record leaves no hole for the receiver to stumble over) or, where the receiver tolerates
  // holes, before sealing.
  Result<Bytes> seal(typename F::SenderInput input) {
    std::lock_guard lock(mu_);
    if (closed_) return fail(F::kCodes.sender_closed);
    if (next_ == 0) return fail(F::kCodes.exhausted);
    typename F::Record record = F::stamp(context_, std::move(input), next_);
    if constexpr (F::kAdvanceBeforeSeal) {
      ++next_;  // from the largest value to 0: used up
      return Protection<F>::seal(root_, context_.context, record);
    } else {
      auto frame = Protection<F>::seal(root_, context_.context, record);
      if (frame) ++next_;
      return frame;
    }
  }

  // Wipes the root; harmless when repeated.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    root_.clear();
    F::close_sender(context_, next_);
  }

 private:
  Sender(ByteView root, const ReceiverContext& context, uint32_t first)
      : root_(root), context_(context), next_(first) {}

  std::mutex mu_;
  SecretBytes root_;
  ReceiverContext context_;
  uint32_t next_;
  bool closed_ = false;
};

// Checks, opens and applies the records of one direction in strict order: a record is applied to
// the family's state before the expected sequence moves, and a refused frame moves nothing.
template <ReceivingFamily F>
class Receiver {
 public:
  using ReceiverContext = typename F::ReceiverContext;
  using Record = typename F::Record;

  static Result<std::unique_ptr<Receiver>> create(ByteView root, const ReceiverContext& context) {
    CADREM_TRY(F::validate_receiver(root, context));
    return std::unique_ptr<Receiver>(new Receiver(root, context));
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Result<Record> receive(ByteView frame) {
    std::lock_guard lock(mu_);
    if (closed_) return fail(F::kCodes.receiver_closed);
    CADREM_ASSIGN(auto f, Protection<F>::unmarshal_encrypted(frame));
    CADREM_TRY(Protection<F>::bind(f.header, context_.context));
    CADREM_TRY(F::check_resource(f.header, context_));
    // Order is settled before any key is derived. Once next_ has wrapped to 0, every sequence
    // (never 0 on the wire) lands above it.
    const uint32_t sequence = F::sequence(f.header);
    if (sequence < next_) return fail(F::kCodes.replayed);
    if (sequence > next_) return fail(F::kCodes.gap);
    CADREM_TRY(F::admit(state_, context_, f.header));
    CADREM_ASSIGN(Record record, Protection<F>::open_decoded(root_, context_.context, f));
    CADREM_TRY(F::apply(state_, context_, record));
    next_ = sequence + 1;
    return record;
  }

  // Whether receive() would accept this record next as far as the state goes (admission and
  // apply), tried on a copy: nothing here changes. The owner of the sending side asks before it
  // seals its own record, so a local command the replica would refuse never reaches the wire.
  Status check(const Record& record) const {
    std::lock_guard lock(mu_);
    if (closed_) return fail(F::kCodes.receiver_closed);
    CADREM_TRY(F::admit(state_, context_, F::make_header(context_.context, record)));
    typename F::State copy = copy_state();
    return F::apply(copy, context_, record);
  }

  typename F::Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    return F::snapshot(state_, next_);
  }

  // Wipes the root and empties the state as the family says; harmless when repeated.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    root_.clear();
    F::close_receiver(state_, context_, next_);
  }

 private:
  Receiver(ByteView root, const ReceiverContext& context) : root_(root), context_(context) {}

  // A state holding secrets is not copyable by accident: its family says how.
  typename F::State copy_state() const {
    if constexpr (requires { F::copy_state(state_); }) {
      return F::copy_state(state_);
    } else {
      return state_;
    }
  }

  mutable std::mutex mu_;
  SecretBytes root_;
  ReceiverContext context_;
  uint32_t next_ = 1;
  typename F::State state_{};
  bool closed_ = false;
};

}  // namespace cadrem::collabrecord
