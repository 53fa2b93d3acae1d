/*
 * Checks the records the console shows, mostly by building a descriptor or document with its own
 * marshal function, passing the bytes to the preview or output function, and comparing JSON text.
 * The helpers supply fixed identifiers and a request in which the feature, descriptor and byte
 * budget vary. Because a Record holds each value as JSON text, expected numbers are strings and
 * expected texts carry their quotes. The later tests cover the chunk driver through a counting
 * callback and the annotation parser through a table of accepted and refused lines.
 */
#include "session/share/previews.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "records/playback/playback.h"

namespace cadrem::share {
namespace {

using test_support::code_of;

// Sixteen equal bytes, so an identifier is easy to spot in hexadecimal: id(0xAB) prints as "ab"
// sixteen times.
Bytes id(uint8_t b) { return Bytes(16, b); }

// The descriptor is stored without any check here, which lets a test pass malformed bytes and see
// the error come out of approval_preview.
featurecap::Request request(featurecap::Feature f, Bytes descriptor, uint32_t max_bytes) {
  featurecap::Request r;
  r.generation = 1;
  r.request_id = id(0xAB);
  r.feature = f;
  r.resource_descriptor = std::move(descriptor);
  r.requested_duration_ms = 600'000;
  r.max_streams = 1;
  r.max_bytes = max_bytes;
  return r;
}

Bytes health_descriptor() {
  // In the order the expected JSON below bears out: identifier, generation 1, producer direction
  // 2, field set 1, minimum interval 5000 ms, at most 12 snapshots. The result is dereferenced
  // without a test, so these values must stay ones that marshal accepts.
  devicehealth::ResourceDescriptor d{id(0xC1), 1, 2, 1, 5000, 12};
  return *devicehealth::marshal_resource_descriptor(d);
}

TEST(Previews, HealthShowsTheDescriptor) {
  auto p = health_preview(health_descriptor());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->size(), 13u);
  // The whole text is compared, so key order counts. The map sorts by byte value, which puts
  // "fieldSet" before "fields": 'S' is 0x53 and 's' is 0x73.
  EXPECT_EQ(
      encode_record(*p),
      R"({"collection":"explicit local /health-collect command on an approved active stream",)"
      R"("feature":"device.health.read.v1","fieldSet":1,"fields":["osFamily","architecture",)"
      R"("logicalCpuCount","memoryTotalMiB","memoryAvailableMiB","uptimeMinutes"],)"
      R"("healthGeneration":1,"healthId":"c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1","maximumSnapshots":12,)"
      R"("memoryBucketMiB":256,"minimumIntervalMs":5000,"pathsOrCommandsAccepted":false,)"
      R"("producerDirection":2,"resource":"diagnostic.health-allowlist.v1",)"
      R"("source":"fixed local operating-system collector"})");
  // Three bytes cannot be a descriptor; the code expected is the feature decoder's own, not one
  // belonging to the share layer.
  EXPECT_EQ(code_of(health_preview(Bytes{1, 2, 3})), "DEVICE_HEALTH_RESOURCE_DESCRIPTOR_INVALID");
}

TEST(Previews, KeyCounts) {
  networkdiagnostics::ResourceDescriptor n{id(1), 1, 2, 1, 1000, 120};
  logtail::ResourceDescriptor l{id(2), 1, 2, 1, 1, 50, 256, 4096};
  servicestatus::ResourceDescriptor s{id(3), 1, 2, 1, 1, 1000, 12, 1024};
  // Only the number of keys is pinned for these three, so a key added to or dropped from a preview
  // fails here even though no value is compared.
  EXPECT_EQ(network_preview(*networkdiagnostics::marshal_resource_descriptor(n))->size(), 12u);
  EXPECT_EQ(log_preview(*logtail::marshal_resource_descriptor(l))->size(), 15u);
  EXPECT_EQ(service_preview(*servicestatus::marshal_resource_descriptor(s))->size(), 16u);
}

TEST(ApprovalPreview, MessageSplitsTheBudget) {
  // An odd budget must not lose a byte: 16385 splits into 8193 for direction 1 and 8192 for
  // direction 2, which add up to 16385 again.
  for (auto [max, one, two] : {std::tuple{16384u, "8192", "8192"}, {16385u, "8193", "8192"}}) {
    auto p = approval_preview(request(1, {}, max), false);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->at("feature"), R"("message.v1")");
    EXPECT_EQ(p->at("resource"), R"("empty.v1")");
    EXPECT_EQ(p->at("featureId"), "1");
    EXPECT_EQ(p->at("requestId"), R"("abababababababababababababababab")");
    EXPECT_EQ(p->at("direction1Bytes"), one);
    EXPECT_EQ(p->at("direction2Bytes"), two);
  }
}

TEST(ApprovalPreview, OneWayFeaturesShowTheLedgerShares) {
  // The peer (direction 2) produces the health snapshots: it may send the whole budget.
  auto p = approval_preview(request(1281, health_descriptor(), 65536), false);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->at("feature"), R"("device.health.read.v1")");
  EXPECT_EQ(p->at("direction1Bytes"), "0");
  // Unlike a message request, nothing is halved: the descriptor names direction 2 as producer, so
  // that side gets all 65536 bytes and direction 1 gets 0.
  EXPECT_EQ(p->at("direction2Bytes"), "65536");
  EXPECT_EQ(p->at("featureId"), "1281");
}

TEST(ApprovalPreview, PlaybackShowsWhatIsGranted) {
  playback::ResourceDescriptor d{id(0x11), 1, Bytes(32, 0x22), 90'000, 2, 16};
  auto p = approval_preview(request(1541, *playback::marshal_resource_descriptor(d), 65536), false);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->at("feature"), R"("collab.playback.v1")");
  // Guards against a playback request falling back to the resource text that message requests
  // show.
  EXPECT_NE(p->at("resource"), R"("empty.v1")");
  // Thirty-two bytes of 0x22 are sixty-four '2' digits, with the JSON quotes added around them.
  EXPECT_EQ(p->at("mediaSha256"), "\"" + std::string(64, '2') + "\"");
  EXPECT_EQ(p->at("mediaDurationMs"), "90000");
  EXPECT_EQ(p->at("controllerDirection"), "2");
  EXPECT_EQ(p->at("snapshotInterval"), "16");
  EXPECT_EQ(p->at("featureId"), "1541");
  // Only the nine-character prefix is compared: it shows that the playback decoder refused the
  // byte, without tying the test to one of its codes.
  EXPECT_EQ(code_of(approval_preview(request(1541, Bytes{9}, 65536), false)).substr(0, 9),
            "PLAYBACK_");
}

TEST(ApprovalPreview, LogSourceConfigured) {
  logtail::ResourceDescriptor l{id(2), 1, 2, 1, 1, 50, 256, 4096};
  auto p = approval_preview(request(1283, *logtail::marshal_resource_descriptor(l), 4096), true);
  ASSERT_TRUE(p) << p.error().text();
  // The flag comes from the caller's second argument, not from the descriptor, and is a bare JSON
  // true without quotes.
  EXPECT_EQ(p->at("localSourceConfigured"), "true");
}

TEST(SendBundle, SixteenChunksAtMost) {
  // Simulates a bundle of `total` chunks. `fail_at` counts calls from 1, so 0 never matches and
  // means no failure.
  auto run = [](int total, int fail_at) {
    int sent = 0;
    return send_bundle([&]() -> Result<bool> {
      // Fails before counting, so `sent` holds only the chunks that went out.
      if (sent + 1 == fail_at) return fail("V2_SESSION_STATE_INVALID");
      ++sent;
      return sent == total;
    });
  };
  auto [r16, s16] = run(16, 0);
  EXPECT_TRUE(s16);
  EXPECT_EQ(
      encode_record(r16),
      R"({"chunksSent":16,"complete":true,"delivery":"NOT_VERIFIED","kind":"v2-bundle-send"})");
  // After sixteen calls the bundle still lacks one chunk, so the driver stops with an error, yet
  // the record must report the 16 sent and not claim completion.
  auto [r17, s17] = run(17, 0);
  EXPECT_EQ(code_of(s17), "SHARE_ARGUMENTS_INVALID");
  EXPECT_EQ(r17.at("chunksSent"), "16");
  EXPECT_EQ(r17.at("complete"), "false");
  // The third call fails after two successes, so the callback's own error comes back together with
  // a record that says 2.
  auto [r3, s3] = run(17, 3);
  EXPECT_EQ(code_of(s3), "V2_SESSION_STATE_INVALID");
  EXPECT_EQ(r3.at("chunksSent"), "2");
}

TEST(AnnotationArguments, Table) {
  // Thirty-two hexadecimal digits, the text of a 16-byte stroke identifier; upper case is
  // accepted.
  const std::string stroke(32, 'A');
  struct Case {
    const char* command;
    std::string args;
    uint32_t kind;  // 0: refused
  };
  // For begin, the fields after the stroke are x, y, width and colour. Refused rows sit just past
  // a limit: 65536 for a coordinate, 0 for the width, 4294967296 for the colour, and 30 digits
  // instead of 32 for the stroke. The others have a field too many or too few, a sign, or an
  // unknown command.
  const Case cases[] = {
      {"/annotation-begin", stroke + " 1 2 3 4294967295", 1},
      {"/annotation-begin", stroke + "  1\t2 3 4", 1},
      {"/annotation-begin", stroke + " 1 2 0 4", 0},
      {"/annotation-begin", stroke + " 65536 2 3 4", 0},
      {"/annotation-begin", stroke + " 1 2 3 4294967296", 0},
      {"/annotation-begin", std::string(30, 'a') + " 1 2 3 4", 0},
      {"/annotation-begin", stroke + " 1 2 3 4 5", 0},
      {"/annotation-begin", stroke + " -1 2 3 4", 0},
      {"/annotation-append", stroke + " 65535 0", 2},
      {"/annotation-append", stroke + " 1", 0},
      {"/annotation-end", stroke, 3},
      {"/annotation-undo", stroke, 4},
      {"/annotation-end", stroke + " 1", 0},
      {"/annotation-clear", "", 5},
      {"/annotation-clear", "1", 0},
      {"/annotation-end", stroke + std::string(97, ' '), 0},  // 129 bytes
      {"/annotation-draw", stroke, 0},
  };
  for (const auto& c : cases) {
    auto ev = parse_annotation_command(c.command, c.args);
    if (c.kind == 0) {
      EXPECT_EQ(code_of(ev), "SHARE_ARGUMENTS_INVALID") << c.command << " " << c.args;
    } else {
      ASSERT_TRUE(ev) << c.command << " " << c.args;
      EXPECT_EQ(ev->kind, c.kind) << c.command;
    }
  }
  // Four different numbers, so that two fields swapped by the parser cannot go unnoticed.
  auto begin = parse_annotation_command("/annotation-begin", stroke + " 7 8 9 10");
  EXPECT_EQ(begin->stroke_id, Bytes(16, 0xAA));
  EXPECT_EQ(begin->point, (annotation::Point{7, 8}));
  EXPECT_EQ(begin->width, 9u);
  EXPECT_EQ(begin->rgba, 10u);
}

TEST(BundleOutput, SectionsInDocumentOrder) {
  diagnosticbundle::Document doc;
  doc.bundle_id = id(5);
  doc.bundle_generation = 1;
  doc.section_mask = 1;
  // Every section needs its entry, also those left out of the bundle; the expected JSON lists
  // four, in the order they are added here.
  for (uint32_t section = 1; section <= diagnosticbundle::kSectionCount; ++section) {
    diagnosticbundle::Entry e;
    e.section_id = section;
    e.excluded_field_ids = diagnosticbundle::excluded_field_catalog(section);
    e.field_set = 1;
    const auto empty = crypto::sha256(ByteView());
    e.payload_digest = Bytes(empty.begin(), empty.end());
    // Section 1 is the odd one, with status 2 and reason 2 in the JSON; the remaining sections are
    // omitted, which shows as status 3 and reason 1.
    e.status =
        section == 1 ? diagnosticbundle::kStatusUnavailable : diagnosticbundle::kStatusOmitted;
    e.reason = section == 1 ? 2 : diagnosticbundle::kReasonOmitted;
    doc.entries.push_back(e);
  }
  auto bytes = diagnosticbundle::marshal_document(doc);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto r = bundle_output(*bytes);
  ASSERT_TRUE(r) << r.error().text();
  // "bytes" is the length of the whole marshalled document, so it is above zero although each
  // payloadLength is 0.
  EXPECT_EQ(r->at("bytes"), std::to_string(bytes->size()));
  EXPECT_EQ(r->at("sections"),
            R"([{"itemCount":0,"payloadLength":0,"reason":2,"section":1,"status":2},)"
            R"({"itemCount":0,"payloadLength":0,"reason":1,"section":2,"status":3},)"
            R"({"itemCount":0,"payloadLength":0,"reason":1,"section":3,"status":3},)"
            R"({"itemCount":0,"payloadLength":0,"reason":1,"section":4,"status":3}])");
  EXPECT_EQ(code_of(bundle_output(Bytes{1})), "DIAGNOSTIC_BUNDLE_DOCUMENT_INVALID");
}

}  // namespace
}  // namespace cadrem::share
