// The chunk stream that moves one encoded bundle document over one feature stream: the producer
// cuts it into the chunks its descriptor announced and seals each with a key of its own; the
// consumer takes them strictly in order, opens them and hands out the document once, after the
// last chunk, when its length, digest, form and identity all match the descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::diagnosticbundle {

inline constexpr std::string_view kSuiteLabel = "CadremFeature/diagnostic.bundle.v1/E2EE-v1";
inline constexpr size_t kRootSize = 64;
inline constexpr size_t kMaxChunkFrameBytes = 4608;
inline constexpr size_t kChunkStringLimit = 4112;
inline constexpr uint32_t kRateWindowBytes = 65'536;
inline constexpr std::chrono::seconds kRateWindow{1};
inline constexpr std::chrono::seconds kLifetime{300};

// The binding of one bundle stream: the session, grant and stream, then the descriptor's values.
struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;  // the producer's, the descriptor's
  Bytes bundle_id{};
  uint32_t bundle_generation = 0;
  uint32_t section_mask = 0;
  Bytes document_digest{};
  uint32_t document_length = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunk_count = 0;
  uint32_t maximum_sealed_bytes = 0;
};

struct ReceiverContext {
  Context context{};
  uint32_t producer_direction = 0;
};

//   [145, 1, generation, grant id, lane id, direction, bundle id, bundle generation, section
//    mask, document SHA-256, document length, chunk bytes, chunk count, chunk index, chunk
//    SHA-256, plaintext length, ciphertext]       (frame; the AAD has the ciphertext's length)
struct Header {
  collabrecord::Binding binding{};
  Bytes bundle_id{};
  uint32_t bundle_generation = 0;
  uint32_t section_mask = 0;
  Bytes document_digest{};
  uint32_t document_length = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunk_count = 0;
  uint32_t chunk_index = 0;
  Bytes chunk_digest{};
  uint32_t plaintext_length = 0;
  uint32_t ciphertext_length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct EncryptedChunk {
  Header header;
  Bytes ciphertext;
  Bytes aad;  // filled by decoding
};

using KeyMaterial = collabrecord::KeyMaterial;

struct SenderState {
  uint32_t next_chunk = 0;
  uint32_t chunk_count = 0;
  uint64_t sealed_bytes = 0;
  bool complete = false;
  bool closed = false;
  friend bool operator==(const SenderState&, const SenderState&) = default;
};

Result<KeyMaterial> derive(ByteView root, const Header& h);
Result<Bytes> marshal_chunk_aad(const Header& h);
Result<Bytes> marshal_encrypted_chunk(const EncryptedChunk& c);
Result<EncryptedChunk> unmarshal_encrypted_chunk(ByteView frame);
Result<Bytes> seal_chunk(ByteView root, const Context& c, uint32_t index, ByteView plaintext);
// Opens and checks one chunk; its place in the stream is the Receiver's to judge.
Result<SecretBytes> open_chunk(ByteView root, const Context& c, ByteView frame);

// Hands out the document's chunks one at a time under the byte budget, a fixed one-second window
// of 65,536 frame bytes and the lifetime. A rate refusal is the only failure that leaves it open:
// the same call later gives the same frame.
class Sender {
 public:
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // A missing or ended context closes the Sender.
  Result<Bytes> next_with_context(const cadrem::Context* ctx);
  SenderState state() const;
  void close();

 private:
  friend Result<std::unique_ptr<Sender>> new_sender_with_clock(ByteView, const Context&, ByteView,
                                                               const SteadyClock&);
  Sender(ByteView root, const Context& c, ByteView document, const SteadyClock& clock);
  void close_locked();

  mutable std::mutex mu_;
  SecretBytes root_;
  Context context_;
  SecretBytes document_;
  uint32_t next_ = 0;
  uint64_t sealed_bytes_ = 0;
  SteadyTime started_, last_activity_, rate_window_;
  uint64_t rate_bytes_ = 0;
  const SteadyClock* clock_;
  bool complete_ = false;
  bool closed_ = false;
};

// Reassembles the document; any refusal closes it, and nothing may follow the last chunk.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The whole document after the last chunk; nothing before it.
  Result<std::optional<SecretBytes>> receive(ByteView frame);
  void close();

 private:
  friend Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView, const ReceiverContext&,
                                                                   const SteadyClock&);
  Receiver(ByteView root, const ReceiverContext& c, const SteadyClock& clock);
  Result<std::optional<SecretBytes>> receive_locked(ByteView frame);
  void close_locked();

  std::mutex mu_;
  SecretBytes root_;
  ReceiverContext context_;
  SecretBytes buffer_;
  SecretBytes document_;
  uint32_t next_ = 0;
  uint64_t sealed_bytes_ = 0;
  SteadyTime started_, last_activity_, rate_window_;
  uint64_t rate_bytes_ = 0;
  const SteadyClock* clock_;
  bool complete_ = false;
  bool closed_ = false;
};

// The binding of a bundle stream on `lane_id` under a grant of `descriptor`: its budget is the
// smaller of the grant's and the descriptor's.
Context context_for_grant(const ResourceDescriptor& descriptor, uint32_t generation,
                          ByteView grant_id, ByteView lane_id, uint32_t grant_max_bytes);

// The clock outlives the stream. The document must be the one the context describes.
Result<std::unique_ptr<Sender>> new_sender_with_clock(ByteView root, const Context& c,
                                                      ByteView document, const SteadyClock& clock);
Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root, const ReceiverContext& c,
                                                          const SteadyClock& clock);

}  // namespace cadrem::diagnosticbundle
