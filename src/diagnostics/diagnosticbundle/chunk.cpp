/*
 * Splits a bundle document into encrypted chunks and puts it together again. Each chunk carries a
 * header naming the session, the bundle, its position and its digest; the encoded header is both
 * the authenticated data and the input to the chunk's key and nonce. A Sender checks the whole
 * document at creation and then seals chunks in order, and a Receiver accepts them in that same
 * order, buffers the plaintext and releases it once the whole document matches. Both keep their
 * counters, time limits and secrets under one mutex and wipe them on closing.
 */
#include "diagnostics/diagnosticbundle/chunk.h"

#include <algorithm>
#include <string>

#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/codec.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagrecord/diagrecord.h"

namespace cadrem::diagnosticbundle {
namespace {

constexpr diagrecord::LifetimeCodes kLifetimeCodes{kErrDurationExceeded, kErrIdleTimeout};
// Codes left empty belong to conditions such as root size, closed streams, replays and gaps, which
// the functions below test themselves and report with this module's own constants.
constexpr collabrecord::Codes kBindingCodes{
    .generation_invalid = kErrSessionGenerationInvalid,
    .grant_id_invalid = kErrGrantIdInvalid,
    .lane_id_invalid = kErrLaneIdInvalid,
    .direction_invalid = kErrDirectionInvalid,
    .nonzero_generation = true,
    .root_key_invalid = {},
    .sender_closed = {},
    .receiver_closed = {},
    .exhausted = {},
    .replayed = {},
    .gap = {},
    .generation_mismatch = kErrSessionGenerationMismatch,
    .grant_mismatch = kErrGrantBindingMismatch,
    .lane_mismatch = kErrLaneBindingMismatch,
    .direction_mismatch = kErrDirectionMismatch,
    .authentication_failed = {},
    .payload_digest_mismatch = {},
    .binding_mismatch = {},
    .ciphertext_length_invalid = {},
    .plaintext_too_large = {},
};

template <typename T>  // a Context or a Header
ResourceDescriptor descriptor_of(const T& c, uint32_t maximum_sealed_bytes) {
  // Puts the shared fields into one form so that contexts and headers pass through the same
  // descriptor rules. A header doesn't carry the sealed-byte limit, so the caller supplies it.
  return ResourceDescriptor{.bundle_id = c.bundle_id,
                            .bundle_generation = c.bundle_generation,
                            .direction = collabrecord::binding_of(c).direction,
                            .section_mask = c.section_mask,
                            .document_digest = c.document_digest,
                            .document_length = c.document_length,
                            .chunk_bytes = c.chunk_bytes,
                            .chunk_count = c.chunk_count,
                            .maximum_sealed_bytes = maximum_sealed_bytes};
}

// Covers the bundle fields only. The session generation, grant and lane are checked by
// validate_header once they have been copied into a chunk header.
Status validate_context(const Context& c) {
  return validate_descriptor(descriptor_of(c, c.maximum_sealed_bytes));
}

Status validate_receiver_context(const ReceiverContext& c) {
  CADREM_TRY(validate_context(c.context));
  // The producer's direction must be 1 or 2 and also be the direction of the stream this receiver
  // was set up for.
  if ((c.producer_direction != 1 && c.producer_direction != 2) ||
      c.producer_direction != c.context.direction) {
    return fail(kErrProducerDirectionMismatch);
  }
  return ok();
}

// The plaintext length of chunk `index`; the document length is at least 1 once validated.
template <typename T>
Status validate_plaintext_length(const T& c, uint32_t index, uint32_t length) {
  // The product is taken in 64 bits, because index times chunk size can exceed 32. Each chunk must
  // be full except the last: for 10,000 bytes in chunks of 4,096, indexes 0 and 1 need 4,096 bytes
  // and index 2 starts at 8,192 and needs 1,808. An offset below the document length also means
  // the expected length is at least 1.
  const uint64_t offset = uint64_t{index} * c.chunk_bytes;
  if (index >= c.chunk_count || offset >= c.document_length) {
    return fail(kErrChunkIndexInvalid);
  }
  if (length != std::min<uint64_t>(c.document_length - offset, c.chunk_bytes)) {
    return fail(kErrPlaintextLengthInvalid);
  }
  return ok();
}

Status validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding_ids(h.binding, kBindingCodes));
  // The header has no sealed-byte limit of its own, so the overall maximum stands in to satisfy
  // the descriptor rules.
  CADREM_TRY(validate_descriptor(descriptor_of(h, kMaxSealedBytes)));
  if (h.chunk_index >= h.chunk_count) return fail(kErrChunkIndexInvalid);
  if (h.chunk_digest.size() != kDigestSize) return fail(kErrChunkDigestInvalid);
  if (h.plaintext_length < 1 || h.plaintext_length > kMaxChunkBytes) {
    return fail(kErrPlaintextLengthInvalid);
  }
  // Encryption adds just the tag, so the two lengths must differ by exactly that size.
  if (h.ciphertext_length != h.plaintext_length + collabrecord::kTagSize) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return validate_plaintext_length(h, h.chunk_index, h.plaintext_length);
}

// Items 0 to 15, shared by the frame and its AAD.
Encoder chunk_prefix(const Header& h) {
  Encoder e(kMaxChunkFrameBytes, kChunkStringLimit);
  // Announces 17 items although only 16 are written here. The caller adds the last: the ciphertext
  // length for the authenticated data, or the ciphertext itself for the frame. That lets the
  // authenticated data be built before the ciphertext exists.
  e.array(17).uint(kChunkRecord).uint(1);
  collabrecord::write_binding(e, h.binding);
  e.bytes(h.bundle_id).uint(h.bundle_generation).uint(h.section_mask);
  e.bytes(h.document_digest).uint(h.document_length).uint(h.chunk_bytes).uint(h.chunk_count);
  e.uint(h.chunk_index).bytes(h.chunk_digest).uint(h.plaintext_length);
  return e;
}

Status bind_header(const Header& h, const Context& c) {
  using crypto::constant_time_equal;
  // The session binding is compared first, so a chunk from another lane gets the lane's code and
  // not the general resource mismatch.
  CADREM_TRY(collabrecord::check_binding(collabrecord::binding_of(h), collabrecord::binding_of(c),
                                         kBindingCodes));
  if (!constant_time_equal(h.bundle_id, c.bundle_id) ||
      h.bundle_generation != c.bundle_generation || h.section_mask != c.section_mask ||
      !constant_time_equal(h.document_digest, c.document_digest) ||
      h.document_length != c.document_length || h.chunk_bytes != c.chunk_bytes ||
      h.chunk_count != c.chunk_count) {
    return fail(kErrResourceBindingMismatch);
  }
  return ok();
}

// The decoded document must name the stream's bundle.
Status check_document(ByteView document, const Context& c) {
  CADREM_ASSIGN(Document doc, unmarshal_document(document));
  // The comparison is finished before the decoded document is wiped, since it reads the document's
  // id.
  const bool bound = crypto::constant_time_equal(doc.bundle_id, c.bundle_id) &&
                     doc.bundle_generation == c.bundle_generation &&
                     doc.section_mask == c.section_mask;
  zero_document(doc);
  if (!bound) return fail(kErrDocumentBindingMismatch);
  return ok();
}

Status check_whole(ByteView document, const Context& c) {
  // Goes from cheap to costly: length, digest, then decoding. The sender runs this before its
  // first chunk and the receiver after its last, so both ends apply the same test to the same
  // bytes.
  if (document.size() != c.document_length) return fail(kErrDocumentLengthMismatch);
  crypto::Digest256 digest = crypto::sha256(document);
  const bool same = crypto::constant_time_equal(digest, c.document_digest);
  secure_wipe(digest.data(), digest.size());
  if (!same) return fail(kErrDocumentDigestMismatch);
  return check_document(document, c);
}

void wipe_header(Header& h) {
  collabrecord::wipe_binding(h.binding);
  secure_wipe(h.bundle_id);
  secure_wipe(h.document_digest);
  secure_wipe(h.chunk_digest);
}

void wipe_chunk(EncryptedChunk& c) {
  wipe_header(c.header);
  secure_wipe(c.ciphertext);
  secure_wipe(c.aad);
}

void wipe_context(Context& c) {
  secure_wipe(c.grant_id);
  secure_wipe(c.lane_id);
  secure_wipe(c.bundle_id);
  secure_wipe(c.document_digest);
  // Resetting the rest to defaults is why a closed sender reports a chunk count of 0.
  c = Context{};
}

uint64_t budget(const Context& c) {
  return std::min<uint64_t>(c.maximum_sealed_bytes, kMaxSealedBytes);
}

Status check_root(ByteView root) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  return ok();
}

// Opening of a decoded chunk against the stream's binding.
Result<SecretBytes> open_decoded(ByteView root, const Context& c, const EncryptedChunk& chunk) {
  const Header& h = chunk.header;
  // A chunk for another stream is refused before a key is derived for it.
  CADREM_TRY(bind_header(h, c));
  // Measured against the context, which this side already holds, and not only against the header's
  // own figures.
  CADREM_TRY(validate_plaintext_length(c, h.chunk_index, h.plaintext_length));
  // The authenticated data was rebuilt from the decoded header, so altering a header field leads
  // to a different key and nonce, and opening fails.
  CADREM_ASSIGN(KeyMaterial km,
                collabrecord::derive_key_material(collabrecord::Derivation::kOneBlock, root,
                                                  kSuiteLabel, chunk.aad));
  auto gcm = crypto::AesGcm::create(km.key);
  if (!gcm) return fail(kErrAuthenticationFailed);
  auto plaintext = gcm->open(km.nonce, chunk.ciphertext, chunk.aad);
  // The key is cleared before the result is looked at, so both outcomes pass through it.
  km.zero();
  if (!plaintext) return fail(kErrAuthenticationFailed);
  if (plaintext->size() != h.plaintext_length) return fail(kErrPlaintextLengthInvalid);
  // The digest in the header describes the plaintext, so it can only be checked after decryption.
  crypto::Digest256 digest = crypto::sha256(*plaintext);
  const bool same = crypto::constant_time_equal(digest, h.chunk_digest);
  secure_wipe(digest.data(), digest.size());
  if (!same) return fail(kErrChunkDigestMismatch);
  return std::move(*plaintext);
}

// A fixed window: it starts at creation and restarts at the first check a second or more after
// its start (or before it, should the clock go back).
bool take_rate(SteadyTime now, size_t size, SteadyTime& window, uint64_t& bytes) {
  // The counter belongs to a fixed window, so a full allowance late in one window can be followed
  // by another right after the restart. A refused size isn't added, which means a refusal costs
  // nothing from the allowance.
  if (now < window || now - window >= kRateWindow) {
    window = now;
    bytes = 0;
  }
  if (bytes + size > kRateWindowBytes) return false;
  bytes += size;
  return true;
}

}  // namespace

// ---- one chunk ----

Result<Bytes> marshal_chunk_aad(const Header& h) {
  CADREM_TRY(validate_header(h));
  Encoder e = chunk_prefix(h);
  // The seventeenth item is the length of the ciphertext, which is known in advance as the
  // plaintext length plus the tag.
  e.uint(h.ciphertext_length);
  auto out = e.output();
  e.wipe();
  return out;
}

Result<Bytes> marshal_encrypted_chunk(const EncryptedChunk& c) {
  CADREM_TRY(validate_header(c.header));
  // The header check can't see the ciphertext, so its real size is compared with the announced one
  // here.
  if (c.ciphertext.size() != c.header.ciphertext_length) {
    return fail(kErrCiphertextLengthInvalid);
  }
  Encoder e = chunk_prefix(c.header);
  e.bytes(c.ciphertext);
  auto out = e.output();
  e.wipe();
  return out;
}

Result<EncryptedChunk> unmarshal_encrypted_chunk(ByteView frame) {
  if (frame.empty() || frame.size() > kMaxChunkFrameBytes) return fail(kErrFrameTooLarge);
  EncryptedChunk c;
  // The chunk is declared outside this function so that a failure at any field can wipe what had
  // been read up to then.
  auto decoded = [&]() -> Status {
    Decoder d(frame, kMaxChunkFrameBytes, kChunkStringLimit);
    Header& h = c.header;
    CADREM_TRY(d.array(17, kErrFrameInvalid));
    CADREM_TRY(d.exact_uint(kChunkRecord, kErrFrameInvalid));
    CADREM_TRY(d.exact_uint(1, kErrVersionMismatch));
    CADREM_ASSIGN(h.binding, collabrecord::read_binding(d, kBindingCodes));
    CADREM_ASSIGN(h.bundle_id, d.bytes_bounded(kIdSize, kIdSize, kErrIdInvalid));
    CADREM_ASSIGN(h.bundle_generation, d.uint32(kErrGenerationInvalid));
    CADREM_ASSIGN(h.section_mask, d.uint32(kErrSectionMaskInvalid));
    CADREM_ASSIGN(h.document_digest,
                  d.bytes_bounded(kDigestSize, kDigestSize, kErrDocumentDigestInvalid));
    CADREM_ASSIGN(h.document_length, d.uint32(kErrDocumentLengthInvalid));
    CADREM_ASSIGN(h.chunk_bytes, d.uint32(kErrChunkBytesInvalid));
    CADREM_ASSIGN(h.chunk_count, d.uint32(kErrChunkCountInvalid));
    CADREM_ASSIGN(h.chunk_index, d.uint32(kErrChunkIndexInvalid));
    CADREM_ASSIGN(h.chunk_digest,
                  d.bytes_bounded(kDigestSize, kDigestSize, kErrChunkDigestInvalid));
    CADREM_ASSIGN(h.plaintext_length, d.uint32(kErrPlaintextLengthInvalid));
    CADREM_ASSIGN(c.ciphertext, d.bytes_bounded(collabrecord::kTagSize, kChunkStringLimit,
                                                kErrCiphertextLengthInvalid));
    CADREM_TRY(d.done());
    // The length isn't sent as a field of its own. It is taken from the ciphertext string and must
    // be set before the header is validated, as that check compares it with the plaintext length.
    h.ciphertext_length = static_cast<uint32_t>(c.ciphertext.size());
    CADREM_TRY(validate_header(h));
    CADREM_ASSIGN(c.aad, marshal_chunk_aad(h));
    // The decoded chunk is encoded again and compared with the input, so that a chunk has a single
    // accepted spelling.
    return check_canonical(frame, marshal_encrypted_chunk(c), kErrFrameNonCanonical);
  }();
  if (!decoded) {
    wipe_chunk(c);
    return fail(decoded.error());
  }
  return c;
}

Result<KeyMaterial> derive(ByteView root, const Header& h) {
  CADREM_TRY(check_root(root));
  // Encoding validates the header first, so no key is derived for an invalid one. The steps are
  // the same as in seal_chunk and open_decoded, and the three must stay in step.
  CADREM_ASSIGN(Bytes aad, marshal_chunk_aad(h));
  CADREM_ASSIGN(KeyMaterial km, collabrecord::derive_key_material(
                                    collabrecord::Derivation::kOneBlock, root, kSuiteLabel, aad));
  secure_wipe(aad);
  return km;
}

Result<Bytes> seal_chunk(ByteView root, const Context& c, uint32_t index, ByteView plaintext) {
  CADREM_TRY(validate_context(c));
  CADREM_TRY(check_root(root));
  if (index >= c.chunk_count) return fail(kErrChunkIndexInvalid);
  // Also refuses an empty plaintext, since the expected length of a valid index is at least 1.
  CADREM_TRY(validate_plaintext_length(c, index, static_cast<uint32_t>(plaintext.size())));
  const crypto::Digest256 digest = crypto::sha256(plaintext);
  EncryptedChunk chunk{.header = Header{.binding = collabrecord::copy_binding(c),
                                        .bundle_id = c.bundle_id,
                                        .bundle_generation = c.bundle_generation,
                                        .section_mask = c.section_mask,
                                        .document_digest = c.document_digest,
                                        .document_length = c.document_length,
                                        .chunk_bytes = c.chunk_bytes,
                                        .chunk_count = c.chunk_count,
                                        .chunk_index = index,
                                        .chunk_digest = Bytes(digest.begin(), digest.end()),
                                        .plaintext_length = static_cast<uint32_t>(plaintext.size()),
                                        .ciphertext_length = static_cast<uint32_t>(
                                            plaintext.size() + collabrecord::kTagSize)},
                       .ciphertext = {},
                       .aad = {}};
  // Wipes the chunk on each way out, including the early returns hidden in the macros. The frame
  // being returned is built before the destructor runs, so it isn't affected.
  struct Wipe {
    EncryptedChunk& c;
    ~Wipe() { wipe_chunk(c); }
  } wipe{chunk};
  CADREM_ASSIGN(chunk.aad, marshal_chunk_aad(chunk.header));
  CADREM_ASSIGN(KeyMaterial km,
                collabrecord::derive_key_material(collabrecord::Derivation::kOneBlock, root,
                                                  kSuiteLabel, chunk.aad));
  CADREM_ASSIGN(crypto::AesGcm gcm, crypto::AesGcm::create(km.key));
  // The header includes the plaintext's digest, so sealing other content at the same index uses
  // another key and nonce. Sealing the same content again repeats the same inputs.
  auto sealed = gcm.seal(km.nonce, plaintext, chunk.aad);
  km.zero();
  CADREM_ASSIGN(chunk.ciphertext, std::move(sealed));
  return marshal_encrypted_chunk(chunk);
}

// Opens a single chunk without stream state: order, replays, rate and total bytes are followed
// only by Receiver.
Result<SecretBytes> open_chunk(ByteView root, const Context& c, ByteView frame) {
  CADREM_TRY(validate_context(c));
  CADREM_TRY(check_root(root));
  CADREM_ASSIGN(EncryptedChunk chunk, unmarshal_encrypted_chunk(frame));
  auto plaintext = open_decoded(root, c, chunk);
  wipe_chunk(chunk);
  return plaintext;
}

Context context_for_grant(const ResourceDescriptor& d, uint32_t generation, ByteView grant_id,
                          ByteView lane_id, uint32_t grant_max_bytes) {
  // The smaller limit wins: a grant of 50,000 bytes on a descriptor allowing 81,920 gives a
  // context limited to 50,000.
  return Context{.generation = generation,
                 .grant_id = Bytes(grant_id.begin(), grant_id.end()),
                 .lane_id = Bytes(lane_id.begin(), lane_id.end()),
                 .direction = d.direction,
                 .bundle_id = d.bundle_id,
                 .bundle_generation = d.bundle_generation,
                 .section_mask = d.section_mask,
                 .document_digest = d.document_digest,
                 .document_length = d.document_length,
                 .chunk_bytes = d.chunk_bytes,
                 .chunk_count = d.chunk_count,
                 .maximum_sealed_bytes = std::min(grant_max_bytes, d.maximum_sealed_bytes)};
}

// ---- Sender ----

Result<std::unique_ptr<Sender>> new_sender_with_clock(ByteView root, const Context& c,
                                                      ByteView document, const SteadyClock& clock) {
  // The context comes first because the document is then measured against its length and digest. A
  // sender therefore exists only for a document that matches its context.
  CADREM_TRY(validate_context(c));
  CADREM_TRY(check_root(root));
  CADREM_TRY(check_whole(document, c));
  return std::unique_ptr<Sender>(new Sender(root, c, document, clock));
}

Sender::Sender(ByteView root, const Context& c, ByteView document, const SteadyClock& clock)
    : root_(root), context_(c), document_(document), clock_(&clock) {
  // Lifetime, idle time and rate window all begin at creation, so waiting before the first chunk
  // uses up idle time.
  started_ = last_activity_ = rate_window_ = clock.now();
}

Result<Bytes> Sender::next_with_context(const cadrem::Context* ctx) {
  // A null or ended context closes the stream. This is tested before the closed and complete
  // flags, so such a call reports the cancellation even on a finished sender.
  if (!ctx || ctx->done()) {
    std::lock_guard lock(mu_);
    close_locked();
    return fail(kErrSendCanceled);
  }
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrSenderClosed);
  auto closing = [this](std::unexpected<Error> e) {
    close_locked();
    return e;
  };
  // Asked again because the context may have ended while this call waited for the lock.
  if (ctx->done()) return closing(fail(kErrSendCanceled));
  // Comes before the time limits, so a sender that has delivered everything answers "complete" and
  // isn't closed for being idle.
  if (complete_) return fail(kErrSenderComplete);
  const SteadyTime now = clock_->now();
  if (auto alive =
          diagrecord::check_lifetime(now, started_, last_activity_, kLifetime, kLifetimeCodes);
      !alive) {
    return closing(fail(alive.error()));
  }
  // The last chunk is cut at the document's end: with 10,000 bytes in chunks of 4,096, chunk 2
  // covers 8,192 to 10,000.
  const size_t begin = size_t{next_} * context_.chunk_bytes;
  const size_t end = std::min<size_t>(begin + context_.chunk_bytes, context_.document_length);
  auto frame = seal_chunk(root_, context_, next_, document_.view().subspan(begin, end - begin));
  if (!frame) return closing(fail(frame.error()));
  // The limit counts whole frames, headers included, so the frame has to be sealed before its size
  // can be judged.
  if (sealed_bytes_ + frame->size() > budget(context_)) {
    secure_wipe(*frame);
    return closing(fail(kErrFeatureBytesExceeded));
  }
  // This refusal keeps the sender open and the position unchanged, so the same chunk can be
  // requested again later; sealing it again uses the same header and content. The activity time
  // isn't renewed, so waiting too long still ends in the idle limit.
  if (!take_rate(now, frame->size(), rate_window_, rate_bytes_)) {
    secure_wipe(*frame);
    return fail(kErrRateLimited);
  }
  sealed_bytes_ += frame->size();
  last_activity_ = now;
  // After the last chunk the root and document have no further use and are dropped at once, while
  // the counters stay readable through state().
  if (++next_ == context_.chunk_count) {
    complete_ = true;
    root_.clear();
    document_.clear();
  }
  return frame;
}

SenderState Sender::state() const {
  std::lock_guard lock(mu_);
  return SenderState{.next_chunk = next_,
                     .chunk_count = context_.chunk_count,
                     .sealed_bytes = sealed_bytes_,
                     .complete = complete_,
                     .closed = closed_};
}

void Sender::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

void Sender::close_locked() {
  // Makes closing repeatable. The functions ending in _locked expect the caller to hold the mutex,
  // which they don't take themselves.
  if (closed_) return;
  closed_ = true;
  root_.clear();
  document_.clear();
  wipe_context(context_);
  next_ = 0;
  sealed_bytes_ = rate_bytes_ = 0;
  complete_ = false;
}

// ---- Receiver ----

Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root, const ReceiverContext& c,
                                                          const SteadyClock& clock) {
  CADREM_TRY(validate_receiver_context(c));
  CADREM_TRY(check_root(root));
  return std::unique_ptr<Receiver>(new Receiver(root, c, clock));
}

Receiver::Receiver(ByteView root, const ReceiverContext& c, const SteadyClock& clock)
    : root_(root), context_(c), clock_(&clock) {
  started_ = last_activity_ = rate_window_ = clock.now();
}

Result<std::optional<SecretBytes>> Receiver::receive(ByteView frame) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrReceiverClosed);
  // Each refusal closes the receiver, the rate limit and a frame after completion included.
  // Closing also wipes the kept document, so a caller has to hold on to the copy it was given.
  auto out = receive_locked(frame);
  if (!out) close_locked();
  return out;
}

Result<std::optional<SecretBytes>> Receiver::receive_locked(ByteView frame) {
  const Context& c = context_.context;
  if (frame.empty() || frame.size() > kMaxChunkFrameBytes) return fail(kErrFrameTooLarge);
  if (complete_) return fail(kErrReceiverComplete);
  const SteadyTime now = clock_->now();
  CADREM_TRY(diagrecord::check_lifetime(now, started_, last_activity_, kLifetime, kLifetimeCodes));
  // Uses the raw frame size, so a frame beyond the budget is refused before it is decoded.
  if (sealed_bytes_ + frame.size() > budget(c)) return fail(kErrFeatureBytesExceeded);
  CADREM_ASSIGN(EncryptedChunk chunk, unmarshal_encrypted_chunk(frame));
  struct Wipe {
    EncryptedChunk& c;
    ~Wipe() { wipe_chunk(c); }
  } wipe{chunk};
  // Only the expected index is accepted. With next_ at 2, index 1 is a replay and index 3 a gap,
  // so the buffer grows strictly in document order.
  if (chunk.header.chunk_index < next_) return fail(kErrChunkReplayed);
  if (chunk.header.chunk_index > next_) return fail(kErrChunkGap);
  if (!take_rate(now, frame.size(), rate_window_, rate_bytes_)) {
    return fail(kErrRateLimited);
  }
  CADREM_ASSIGN(SecretBytes plaintext, open_decoded(root_, c, chunk));
  // Tested before appending, so the buffer stays within the document limit.
  if (buffer_.size() + plaintext.size() > kMaxDocumentBytes) {
    return fail(kErrDocumentTooLarge);
  }
  buffer_.append(plaintext);
  // The position, byte count and activity time move only after the chunk has been opened and
  // verified.
  ++next_;
  sealed_bytes_ += frame.size();
  last_activity_ = now;
  // An empty optional is a success that means more chunks are needed. A document of three chunks
  // gives two empty answers and then the document.
  if (next_ < c.chunk_count) return std::optional<SecretBytes>{};
  // The chunks were verified one by one; this confirms that together they form the announced
  // document. A failure here closes the receiver and no plaintext is handed out.
  CADREM_TRY(check_whole(buffer_, c));
  document_ = buffer_.clone();
  buffer_.clear();
  complete_ = true;
  // The caller gets its own copy, so clearing document_ on close doesn't touch it.
  return std::optional<SecretBytes>(document_.clone());
}

void Receiver::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

void Receiver::close_locked() {
  if (closed_) return;
  closed_ = true;
  root_.clear();
  buffer_.clear();
  document_.clear();
  wipe_context(context_.context);
  // wipe_context covers the inner context only; this also resets the producer direction beside it.
  context_ = ReceiverContext{};
  next_ = 0;
  sealed_bytes_ = rate_bytes_ = 0;
  complete_ = false;
}

}  // namespace cadrem::diagnosticbundle
