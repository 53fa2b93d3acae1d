// Feeds one input to the canonical record decoder and to the admission record readers. The decoder
// accepts only shortest-form items, so any frame it walks completely must encode back to itself;
// whatever an admission reader accepts must marshal back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/bytes.h"
#include "peer/cbor/cbor.h"
#include "peer/nativeadmission/nativeadmission.h"

namespace {

using namespace cadrem;
using namespace cadrem::nativeadmission;

constexpr std::string_view kCode = "FUZZ_ITEM";

void check(bool condition) {
  if (!condition) std::abort();
}

// Walks the frame as a tree of items, re-encoding each item as it is read. A failed read leaves
// the cursor unspecified, so each kind of item is tried on a copy of the decoder.
void walk_items(ByteView frame) {
  auto opened = cbor::new_decoder(frame);
  if (!opened) {
    check(frame.empty() || frame.size() > cbor::kDefaultFrameLimit);
    return;
  }
  cbor::Decoder d = *opened;
  cbor::Encoder e;
  std::vector<uint32_t> pending{1};  // items still to read at each nesting level
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    cbor::Decoder attempt = d;
    if (auto n = attempt.array_length(kCode)) {
      check(*n <= cbor::kMaxArrayItems);
      e.array(*n);
      pending.push_back(*n);
      d = attempt;
      continue;
    }
    attempt = d;
    if (auto v = attempt.uint32(kCode)) {
      e.uint(*v);
      d = attempt;
      continue;
    }
    attempt = d;
    if (auto b = attempt.bytes_bounded(0, cbor::kDefaultByteStringLimit, kCode)) {
      e.bytes(*b);
      d = attempt;
      continue;
    }
    return;  // not an item of the subset
  }
  if (!d.done()) return;
  auto rewritten = e.output();
  check(rewritten && equal_bytes(*rewritten, frame));
}

void check_payload(ByteView frame) {
  auto p = unmarshal_credential_payload(frame);
  if (!p) return;
  auto bytes = marshal_credential_payload(*p);
  check(bytes && equal_bytes(*bytes, frame));
  // A credential is acceptable against its own fields at its issue time.
  check(validate_credential_context(*p, {.expected_room_id = p->room_id,
                                         .expected_role = p->role,
                                         .expected_client_key_hash = p->client_key_hash,
                                         .now_sec = p->issued_at_sec})
            .has_value());
}

void check_envelope(ByteView frame) {
  auto e = unmarshal_credential_envelope(frame);
  if (!e) return;
  auto bytes = marshal_credential_envelope(*e);
  check(bytes && equal_bytes(*bytes, frame));
  check(build_issuer_signature_input(e->key_id, e->payload_bytes).has_value());
}

void check_preimage(ByteView frame) {
  auto p = unmarshal_proof_preimage(frame);
  if (!p) return;
  auto bytes = marshal_proof_preimage(*p);
  check(bytes && equal_bytes(*bytes, frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  walk_items(input);
  check_payload(input);
  check_envelope(input);
  check_preimage(input);
  return 0;
}
