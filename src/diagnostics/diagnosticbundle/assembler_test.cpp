/*
 * Runs assemble on ready-made section values and reads the encoded document back to see what each
 * section became. The mask and single changed fields select the case, and refusals are compared by
 * error code. Most cases use the real clock, since they finish well within the deadline; the
 * timeout case has a clock that counts its own reads and therefore depends on how often assemble
 * asks for the time.
 */
#include "diagnostics/diagnosticbundle/assembler.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagnosticbundle/testing/fixtures.h"

namespace cadrem::diagnosticbundle {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
namespace fx = testing;
using fx::kBackground;

// Supplies a value for each of the four sections whatever the mask says, so a section that ends up
// omitted was left out by the mask and not for lack of data.
Fixtures fixtures(uint32_t mask) {
  return Fixtures{.bundle_id = fx::kBundleId,
                  .bundle_generation = 1,
                  .direction = 2,
                  .section_mask = mask,
                  .health = fx::health(),
                  .network = fx::network(),
                  .logs = fx::log_events(3),
                  .service = fx::service()};
}

Result<AssemblyResult> run(const Fixtures& f) {
  return assemble(&kBackground, f, real_steady_clock());
}

// Decodes the document bytes, so the checks see what a recipient would read. Entries sit at
// section number minus 1.
Document decoded(const AssemblyResult& r) { return *unmarshal_document(r.document); }

TEST(DiagnosticBundleAssembler, EntriesByMask) {
  // Mask 1 selects section 1 alone, so entry 0 is included and entries 1 to 3 are omitted.
  auto r = run(fixtures(1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->descriptor.chunk_bytes, 4096u);
  EXPECT_EQ(r->descriptor.maximum_sealed_bytes, 81'920u);
  EXPECT_EQ(r->descriptor.document_length, r->document.size());
  const auto digest = crypto::sha256(r->document);
  EXPECT_EQ(r->digest, Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(r->descriptor.document_digest, r->digest);
  const Document doc = decoded(*r);
  EXPECT_EQ(doc.entries[0].status, kStatusIncluded);
  EXPECT_EQ(doc.entries[0].item_count, 1u);
  EXPECT_EQ(doc.entries[0].collected_field_ids, collected_field_catalog(kSectionHealth));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(doc.entries[i].status, kStatusOmitted);
    EXPECT_EQ(doc.entries[i].reason, kReasonOmitted);
    EXPECT_EQ(doc.entries[i].payload_digest, empty_digest());
  }
  // 14 is binary 1110: sections 2 to 4 without section 1.
  EXPECT_EQ(decoded(*run(fixtures(14))).entries[0].status, kStatusOmitted);

  // The two digests are separate buffers.
  AssemblyResult copy = *r;
  // Wiping one digest must leave the other as it was, which would fail if both shared memory.
  secure_wipe(copy.digest);
  EXPECT_NE(copy.descriptor.document_digest, copy.digest);
  copy.zero();
  EXPECT_TRUE(copy.document.empty() && copy.descriptor.bundle_id.empty());
}

TEST(DiagnosticBundleAssembler, MissingValuesAndReasons) {
  Fixtures f = fixtures(2);
  f.network.reset();
  // The network value is missing and the reason is still 0, so the entry has nothing to explain
  // it.
  EXPECT_EQ(code_of(run(f)), kErrUnavailableReasonRequired);
  f.network_unavailable_reason = 3;
  auto r = run(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(decoded(*r).entries[1].status, kStatusUnavailable);
  EXPECT_EQ(decoded(*r).entries[1].reason, 3u);
  // Reason 3 is accepted above, while 5 is outside the allowed values for an unavailable entry.
  f.network_unavailable_reason = 5;
  EXPECT_EQ(code_of(run(f)), kErrUnavailableEntryInvalid);

  f = fixtures(4);
  // The log differs from the other sections: without events and without a reason it is included as
  // an empty list.
  f.logs.reset();
  Entry log = decoded(*run(f)).entries[2];
  EXPECT_EQ(log.status, kStatusIncluded);
  EXPECT_EQ(log.item_count, 0u);
  // An empty list still has an encoding, so the payload is 5 bytes long although it holds no
  // items.
  EXPECT_EQ(log.payload_length, 5u);
  EXPECT_TRUE(log.collected_field_ids.empty());
  f.log_unavailable_reason = 2;
  EXPECT_EQ(decoded(*run(f)).entries[2].status, kStatusUnavailable);
  // A present list, even an empty one, takes precedence over the reason that is still set.
  f.logs = std::vector<logtail::Event>{};
  EXPECT_EQ(decoded(*run(f)).entries[2].status, kStatusIncluded);
}

TEST(DiagnosticBundleAssembler, FixtureRefusals) {
  struct Case {
    const char* name;
    Fixtures f;
    std::string_view code;
  };
  auto with = [](uint32_t mask, auto change) {
    Fixtures f = fixtures(mask);
    change(f);
    return f;
  };
  // Cases with two faults fix the order of the checks: the id is judged before the generation, and
  // the generation before the mask. The direction and chunk cases get through the assembly of the
  // entries and fail only when the descriptor is validated.
  const Case cases[] = {
      {"id of 15", with(1, [](auto& f) { f.bundle_id.pop_back(); }), kErrIdInvalid},
      {"id and generation", with(1, [](auto& f) { f.bundle_id.clear(), f.bundle_generation = 0; }),
       kErrIdInvalid},
      {"generation 0", with(1, [](auto& f) { f.bundle_generation = 0, f.section_mask = 0; }),
       kErrGenerationInvalid},
      {"mask 0", with(0, [](auto&) {}), kErrSectionMaskInvalid},
      {"mask 16", with(16, [](auto&) {}), kErrSectionMaskInvalid},
      {"257 events", with(4, [](auto& f) { f.logs = fx::log_events(257); }),
       kErrLogEventCountInvalid},
      {"256 events", with(4, [](auto& f) { f.logs = fx::log_events(256); }), "ok"},
      {"5 then 7", with(4, [](auto& f) { (*f.logs)[1].sequence = 5, (*f.logs)[2].sequence = 7; }),
       kErrLogFixtureInvalid},
      {"bad health", with(1, [](auto& f) { f.health->memory_total_mib = 300; }),
       kErrHealthFixtureInvalid},
      {"bad service", with(8, [](auto& f) { f.service->values.status = 9; }),
       kErrServiceFixtureInvalid},
      {"direction 0", with(1, [](auto& f) { f.direction = 0; }), kErrDirectionInvalid},
      {"100-byte chunks",
       with(15, [](auto& f) { f.logs = fx::log_events(100), f.chunk_bytes = 100; }),
       kErrChunkCountInvalid},
      {"chunk bytes 4097", with(1, [](auto& f) { f.chunk_bytes = 4097; }), kErrChunkBytesInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(run(c.f)), c.code) << c.name;
}

TEST(DiagnosticBundleAssembler, ContextAndDeadline) {
  EXPECT_EQ(code_of(assemble(nullptr, fixtures(1), real_steady_clock())),
            kErrAssemblyContextInvalid);
  auto [ended, cancel] = cadrem::Context::with_cancel(kBackground);
  cancel();
  // The id is invalid as well, so the expected code proves that cancellation is checked first.
  Fixtures invalid = fixtures(1);
  invalid.bundle_id.clear();
  EXPECT_EQ(code_of(assemble(&ended, invalid, real_steady_clock())), kErrAssemblyCanceled);

  // A clock that jumps 5 s before the check of section 3.
  class Jumping final : public SteadyClock {
   public:
    // The reads are: 1 for the start, 2 for the check before the inputs, 3 for section 1, 4 for
    // section 2 and 5 for section 3. Another clock read in assemble would move the jump to an
    // earlier step. Five seconds exactly are enough, as the limit itself counts as expired.
    SteadyTime now() const override {
      return SteadyTime{} + (++reads_ >= 5 ? 5s : 0s);  // the fifth read checks section 3
    }
    // The interface requires the waiting functions, but assemble only reads the time, so they do
    // nothing.
    Result<size_t> wait_until(std::initializer_list<const Waitable*>, SteadyTime) const override {
      return 0;
    }
    void call_at(SteadyTime, std::function<void()>) const override {}

   private:
    mutable int reads_ = 0;
  } jumping;
  EXPECT_EQ(code_of(assemble(&kBackground, fixtures(15), jumping)), kErrAssemblyTimeout);
}

TEST(DiagnosticBundleAssembler, ChunkCountFollowsTheLength) {
  // Long enough to need a second 4,096-byte chunk.
  auto r = run([] {
    Fixtures f = fixtures(15);
    f.logs = fx::log_events(256);
    return f;
  }());
  ASSERT_TRUE(r);
  EXPECT_GT(r->document.size(), 4096u);
  // Adding 4,095 before dividing rounds up, so a partly filled last chunk is counted.
  EXPECT_EQ(r->descriptor.chunk_count, (r->document.size() + 4095) / 4096);
}

}  // namespace
}  // namespace cadrem::diagnosticbundle
