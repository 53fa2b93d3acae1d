// Diagnostic bundles between two real sessions: the joiner produces diagnostics for the
// initiator and bundles what it already sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "session/peersession/session.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;
namespace bundle = diagnosticbundle;
using testing::ScriptedJoiner;

// Runs diagnostic bundles end to end between two live sessions, a_ as the initiator and b_ as the
// joiner. A bundle goes through fixed steps: the producer prepares and requests it, the consumer
// approves, the producer opens a stream under the grant and sends chunks, and the consumer reads
// one document from its event queue. The fixture helpers wrap these steps, and tests spell them
// out where they need to check a refusal in between. What crosses the connection arrives later, so
// the tests poll for it, while pacing and expiry follow clocks that the tests advance by hand. The
// last test replaces the joiner with a scripted peer.
bool contains(const std::vector<Bytes>& ids, ByteView id) {
  return std::ranges::any_of(ids, [&](const Bytes& x) { return equal_bytes(x, id); });
}

bool holds_grant(const Session& s, ByteView id) {
  return std::ranges::any_of(s.received_grants(),
                             [&](const auto& g) { return equal_bytes(g.grant_id, id); });
}

// Counts instead of searching, so a stream that were listed twice would fail the check as well.
bool lists_stream(const Session& s, ByteView id) {
  return std::ranges::count(s.authority().streams, hex_encode(id)) == 1;
}

// The helpers that return a value record failures with EXPECT and give back an empty result,
// because ASSERT needs a void function. Callers therefore check what they get before they index
// into it.
class Bundles : public testing::SessionPair {
 protected:
  void advance(std::chrono::nanoseconds d) {
    // Each session has its own clock. Both move by the same amount, so the two sides agree on how
    // much time has passed.
    initiator_clock_.advance(d);
    joiner_clock_.advance(d);
  }

  // The initiator asks for device health, the joiner approves, the initiator opens: the joiner
  // produces on the stream. Gives the stream, and the grant in `grant`.
  Bytes health_stream(Bytes* grant_out = nullptr) {
    auto request = a_->request_health();
    EXPECT_TRUE(request) << err(request);
    // Waits for exactly one pending request, so earlier requests to this side must have been
    // approved before the helper is called again.
    EXPECT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
    auto grant = b_->approve_request(*request);
    EXPECT_TRUE(grant) << err(grant);
    if (!grant) return {};
    // The grant has to travel back to the initiator, so opening waits until it is listed there.
    EXPECT_TRUE(eventually([&] { return holds_grant(*a_, *grant); }));
    auto stream = a_->open_health_stream(*grant);
    EXPECT_TRUE(stream) << err(stream);
    if (!stream) return {};
    // Callers collect on the stream straight away, so the helper returns only once the joiner
    // lists it as collectible.
    EXPECT_TRUE(eventually([&] { return contains(b_->collectible_health_streams(), *stream); }));
    if (grant_out) *grant_out = *grant;
    return *stream;
  }

  HealthEvent next_health() {
    // The limit runs on the real clock. The session clocks stand still unless the test advances
    // them, so a timeout on one of those would not fire during this wait.
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto e = a_->events().pop<HealthEvent>(ctx);
    EXPECT_TRUE(e) << err(e);
    return e ? std::move(*e) : HealthEvent{};
  }

  // The producer's prepared bundle, requested, approved by the consumer and opened.
  static Bytes bundle_stream(Session& producer, Session& consumer) {
    // The producer is the one asking here, the reverse of the health stream, where the reader
    // asks. It must have a prepared bundle already, otherwise the request is refused.
    auto request = producer.request_bundle();
    EXPECT_TRUE(request) << err(request);
    if (!request) return {};
    EXPECT_TRUE(eventually([&] { return consumer.pending_requests().size() == 1; }));
    // The producer passes no size to request_bundle, so this checks that the consumer is shown the
    // full bundle budget before it approves.
    EXPECT_EQ(consumer.pending_requests()[0].max_bytes, kBundleBudget);
    auto grant = consumer.approve_request(*request);
    EXPECT_TRUE(grant) << err(grant);
    if (!grant) return {};
    EXPECT_TRUE(eventually([&] { return holds_grant(producer, *grant); }));
    auto stream = producer.open_bundle_stream(*grant);
    EXPECT_TRUE(stream) << err(stream);
    return stream ? *stream : Bytes{};
  }

  // Every chunk, one pacer interval apart; gives the number of calls until the last.
  int send_all(Session& producer, ByteView stream) {
    // The limit of 16 calls keeps a stream that never completes from looping forever. It ends in
    // -1, which matches no chunk count that callers compare with.
    for (int calls = 1; calls <= 16; ++calls) {
      // The clock moves before the first call too, so a bundle sent right after another one is
      // also spaced from it.
      advance(100ms);
      auto complete = producer.send_bundle_chunk(stream);
      EXPECT_TRUE(complete) << err(complete);
      if (!complete) return -1;
      if (*complete) return calls;
    }
    return -1;
  }

  // Checks that the event belongs to the expected stream and decodes its document. On failure the
  // document comes back empty, and the callers' check for four entries stops the test before they
  // read any.
  static bundle::Document next_document(Session& consumer, ByteView stream) {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto e = consumer.events().pop<BundleEvent>(ctx);
    EXPECT_TRUE(e) << err(e);
    if (!e) return {};
    EXPECT_EQ(e->stream_id, Bytes(stream.begin(), stream.end()));
    auto doc = bundle::unmarshal_document(e->document);
    EXPECT_TRUE(doc) << err(doc);
    return doc ? *doc : bundle::Document{};
  }

  // The bundle of `mask` from the joiner, sent whole and read by the initiator.
  bundle::Document joiner_bundle(uint32_t mask) {
    auto d = b_->prepare_bundle(mask);
    EXPECT_TRUE(d) << err(d);
    if (!d) return {};
    const Bytes stream = bundle_stream(*b_, *a_);
    // Each call sends one chunk and the last one reports completion, so the number of calls must
    // equal the chunk count announced when the bundle was prepared.
    EXPECT_EQ(send_all(*b_, stream), int(d->chunk_count));
    return next_document(*a_, stream);
  }

  static void expect_unavailable(const bundle::Entry& e, uint32_t reason) {
    // The section id is added to the failure message because callers run this in loops over
    // several entries.
    EXPECT_EQ(e.status, bundle::kStatusUnavailable) << e.section_id;
    EXPECT_EQ(e.reason, reason) << e.section_id;
  }
};

TEST_F(Bundles, OnlyWhatThisSideSentAndOnlyItsLatest) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes health = health_stream();
  HealthEvent last;
  for (int i = 0; i < 3; ++i) {
    // The clock moves only between collections: three collections are 5 seconds apart, with no
    // wait before the first.
    if (i) advance(5s);
    ASSERT_TRUE(b_->collect_health(health));
    // Reading each event before the next collection leaves the newest state in last, which the
    // bundle is compared with below.
    last = next_health();
  }
  EXPECT_EQ(last.state.revision, 3u);
  // The mask has one bit for each of the four sections, so valid values run from 1 to 15. 0
  // selects nothing and 16 is the first bit beyond the last section.
  for (uint32_t bad : {0u, 16u}) EXPECT_EQ(code_of(b_->prepare_bundle(bad)), kErrState) << bad;

  auto d = b_->prepare_bundle(1);
  ASSERT_TRUE(d) << err(d);
  // Direction 2 marks a bundle produced by the joiner; one from the initiator carries 1.
  EXPECT_EQ(d->direction, 2u);
  EXPECT_EQ(d->section_mask, 1u);
  EXPECT_EQ(d->chunk_bytes, kBundleChunkBytes);
  EXPECT_EQ(d->maximum_sealed_bytes, kBundleBudget);
  EXPECT_EQ(d->chunk_count, 1u);
  EXPECT_EQ(code_of(b_->prepare_bundle(1)), kErrState);  // one prepared at a time
  // The steps of bundle_stream are written out here so that the refusals between them can be
  // checked.
  auto request = b_->request_bundle();
  ASSERT_TRUE(request) << err(request);
  EXPECT_EQ(code_of(b_->request_bundle()), kErrState);  // requested once
  ASSERT_TRUE(eventually([&] { return a_->pending_requests().size() == 1; }));
  auto grant = a_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  ASSERT_TRUE(eventually([&] { return holds_grant(*b_, *grant); }));
  auto stream = b_->open_bundle_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  // The consumer must know the stream before its own attempt to send is tested below. Otherwise
  // that refusal could come merely from an unknown id.
  ASSERT_TRUE(eventually([&] { return lists_stream(*a_, *stream); }));

  // Refusals that leave both sessions running.
  EXPECT_EQ(code_of(b_->send_bundle_chunk(Bytes(15))), kErrState);
  // Sixteen bytes is the length of a stream id, but this one names no stream. The next line names
  // a live stream that belongs to another feature.
  EXPECT_EQ(code_of(b_->send_bundle_chunk(random_bytes(16))), kErrState);
  EXPECT_EQ(code_of(b_->send_bundle_chunk(health)), kErrState);
  EXPECT_EQ(code_of(a_->send_bundle_chunk(*stream)), kErrState);  // the consumer's end

  EXPECT_EQ(send_all(*b_, *stream), 1);
  // A finished stream is told apart from an unknown one: it gives its own code instead of the
  // general state error.
  EXPECT_EQ(code_of(b_->send_bundle_chunk(*stream)), bundle::kErrSenderComplete);
  const bundle::Document doc = next_document(*a_, *stream);
  // A document has four entries whatever the mask, with the section of bit i at index i. Stopping
  // here on a wrong size protects the indexing below.
  ASSERT_EQ(doc.entries.size(), 4u);
  EXPECT_EQ(doc.section_mask, 1u);
  EXPECT_EQ(doc.entries[0].status, bundle::kStatusIncluded);
  // Compares the marshalled bytes with the third snapshot, so a bundle holding either of the two
  // earlier ones would fail.
  EXPECT_EQ(doc.entries[0].payload, *devicehealth::marshal_snapshot(last.state));
  // Sections outside the mask are omitted. That differs from unavailable, which is for a section
  // that was asked for but has no data.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(doc.entries[i].status, bundle::kStatusOmitted) << i;
    EXPECT_EQ(doc.entries[i].reason, bundle::kReasonOmitted) << i;
  }

  // Once the stream is built the next bundle can be prepared; sections that no stream of this
  // side produces are unavailable with reason 3.
  const bundle::Document all = joiner_bundle(15);
  ASSERT_EQ(all.entries.size(), 4u);
  // Nothing was collected between the two bundles, so the health entry must be the same bytes
  // again.
  EXPECT_EQ(all.entries[0].payload, doc.entries[0].payload);
  for (size_t i = 1; i < 4; ++i) expect_unavailable(all.entries[i], 3);

  // The initiator only reads health: nothing it received goes into its own bundle.
  auto mine = a_->prepare_bundle(15);
  ASSERT_TRUE(mine) << err(mine);
  const Bytes back = bundle_stream(*a_, *b_);
  EXPECT_EQ(send_all(*a_, back), 1);
  const bundle::Document received = next_document(*b_, back);
  ASSERT_EQ(received.entries.size(), 4u);
  // Health is unavailable here as well, although the initiator has received three snapshots: only
  // what a side sent itself counts.
  for (const auto& e : received.entries) expect_unavailable(e, 3);
  // None of the refusals above may have ended either session.
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// A log stream that has sent nothing yet gives reason 2; once it has, its events in order.
TEST_F(Bundles, TheLogSectionHoldsTheSentEventsInOrder) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/cadrem-bundle-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/diagnostic.log";
  // Creates the file empty, so the path exists but the log stream has nothing to send at first.
  std::ofstream(path).flush();
  auto catalog = logtail::new_catalog({{1, path}});
  ASSERT_TRUE(catalog);
  ASSERT_NO_FATAL_FAILURE(open_both(*catalog));
  auto request = a_->request_log(65'536);
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  ASSERT_TRUE(eventually([&] { return holds_grant(*a_, *grant); }));
  auto stream = a_->open_log_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  ASSERT_TRUE(eventually([&] { return !b_->collectible_log_streams().empty(); }));

  // Mask 4 is bit 2, which selects the log section at index 2 of the entries.
  const bundle::Document nothing_yet = joiner_bundle(4);
  ASSERT_EQ(nothing_yet.entries.size(), 4u);
  expect_unavailable(nothing_yet.entries[2], 2);

  constexpr int kEvents = 200;
  // The inner loop advances sent, so this runs 8 rounds of 25 lines to reach 200 events.
  for (int sent = 0; sent < kEvents;) {
    {
      // The inner scope closes the file and so flushes all 25 lines before collect_log looks for
      // them.
      std::ofstream out(path, std::ios::app);
      for (int i = 0; i < 25; ++i) {
        out << R"({"schema":"cadrem.diagnostic.safe-event/v1","severity":"WARN",)"
            << R"("component":"TRANSPORT","event":"DEGRADED"})"
            << "\n";
      }
    }
    for (int i = 0; i < 25; ++i, ++sent) {
      advance(50ms);
      auto polled = b_->collect_log(*stream);
      // The call must both succeed and report true, so each pass accounts for exactly one event.
      ASSERT_TRUE(polled && *polled) << sent << " " << err(polled);
      auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
      CancelOnExit end(cancel);
      // Takes each event off the initiator's queue before the next one is collected, so none pile
      // up unread.
      ASSERT_TRUE(a_->events().pop<LogEvent>(ctx));
    }
  }
  auto d = b_->prepare_bundle(4);
  ASSERT_TRUE(d) << err(d);
  // 200 events are meant to overflow a single chunk, so this test also covers a bundle sent over
  // several calls.
  EXPECT_GE(d->chunk_count, 2u);
  const Bytes bundle_id = d->bundle_id;
  const Bytes bundled = bundle_stream(*b_, *a_);
  EXPECT_EQ(send_all(*b_, bundled), int(d->chunk_count));
  const bundle::Document doc = next_document(*a_, bundled);
  // Ties the document that was read to the bundle that was prepared, across all its chunks.
  EXPECT_EQ(doc.bundle_id, bundle_id);
  ASSERT_EQ(doc.entries.size(), 4u);
  ASSERT_EQ(doc.entries[2].status, bundle::kStatusIncluded);
  EXPECT_EQ(doc.entries[2].item_count, uint32_t(kEvents));
  auto sequence = bundle::unmarshal_log_sequence(doc.entries[2].payload);
  ASSERT_TRUE(sequence) << err(sequence);
  ASSERT_EQ(sequence->events.size(), size_t(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    auto event = logtail::unmarshal_event(sequence->events[i]);
    ASSERT_TRUE(event) << err(event);
    // Sequence numbers start at 1, so the event at index 0 carries 1 and the one at index 199
    // carries 200. A lost, repeated or swapped event breaks the match.
    EXPECT_EQ(event->sequence, uint32_t(i + 1));
  }
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
  std::filesystem::remove_all(dir);
}

// Of two health streams the one that sent last is the source, and only it: closing the other
// changes nothing, closing it ends the bundle stream and the prepared bundle built from it.
TEST_F(Bundles, TheLatestSourceAndWhatItsClosingEnds) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  Bytes first_grant, second_grant;
  const Bytes first = health_stream(&first_grant);
  const Bytes second = health_stream(&second_grant);
  // The streams send in the opposite order to their opening: second goes first, then first. This
  // shows that the time of sending decides the source, not the time of opening.
  ASSERT_TRUE(b_->collect_health(second));
  (void)next_health();
  // Puts the two collections at different times, so one of them is clearly the later.
  advance(1ms);
  ASSERT_TRUE(b_->collect_health(first));
  const HealthEvent latest = next_health();
  ASSERT_EQ(latest.stream_id, first);

  auto d = b_->prepare_bundle(1);
  ASSERT_TRUE(d) << err(d);
  const Bytes bundled = bundle_stream(*b_, *a_);
  ASSERT_EQ(send_all(*b_, bundled), 1);
  const bundle::Document doc = next_document(*a_, bundled);
  ASSERT_EQ(doc.entries.size(), 4u);
  EXPECT_EQ(doc.entries[0].payload, *devicehealth::marshal_snapshot(latest.state));
  // Prepares another bundle from the same source while the first bundle's stream is still listed,
  // so both can be seen to end together below.
  ASSERT_TRUE(b_->prepare_bundle(1));

  // Closes the health stream that is not the source. The refusal to prepare again shows that the
  // waiting bundle survived.
  ASSERT_TRUE(b_->revoke(second_grant));
  EXPECT_EQ(code_of(b_->prepare_bundle(1)), kErrState);  // still prepared
  EXPECT_TRUE(lists_stream(*b_, bundled));

  ASSERT_TRUE(b_->revoke(first_grant));
  // Checked without waiting, because the joiner's own side has closed the stream by the time
  // revoke returns.
  EXPECT_FALSE(lists_stream(*b_, bundled));
  EXPECT_EQ(code_of(b_->request_bundle()), kErrState);  // the prepared bundle went with it
  // The initiator learns of the closings over the connection, so its list of streams needs polling
  // until it is empty.
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  auto again = b_->prepare_bundle(1);  // now with no stream behind section 1
  ASSERT_TRUE(again) << err(again);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// A grant opens a bundle stream only for the prepared bundle it was asked for, while it lives.
TEST_F(Bundles, AStreamIsBuiltOnlyUnderTheGrantOfTheLiveBundle) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // Gives a grant tied to the bundle prepared in the same call. It can run twice because the first
  // bundle is cancelled in between.
  auto grant_for_prepared = [&]() -> Bytes {
    EXPECT_TRUE(b_->prepare_bundle(15));
    auto request = b_->request_bundle();
    EXPECT_TRUE(request) << err(request);
    EXPECT_TRUE(eventually([&] { return a_->pending_requests().size() == 1; }));
    auto grant = a_->approve_request(*request);
    EXPECT_TRUE(grant) << err(grant);
    EXPECT_TRUE(eventually([&] { return holds_grant(*b_, *grant); }));
    return grant ? *grant : Bytes{};
  };
  const Bytes first = grant_for_prepared();
  ASSERT_TRUE(b_->cancel_bundles());
  EXPECT_EQ(code_of(b_->open_bundle_stream(first)), kErrState);  // nothing prepared
  const Bytes second = grant_for_prepared();
  // The first grant is still held and a bundle is prepared again, yet the two do not belong
  // together, so opening is refused.
  EXPECT_EQ(code_of(b_->open_bundle_stream(first)), kErrState);  // another request's grant
  // Advances by exactly the lifetime, so the bundle must already count as expired at the limit
  // itself.
  advance(kPreparedBundleLife);
  EXPECT_EQ(code_of(b_->open_bundle_stream(second)), kErrState);  // expired
  // The sweep drops the expired bundle; a new one can be prepared.
  ASSERT_TRUE(eventually([&] { return b_->prepare_bundle(15).has_value(); }));
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(Bundles, CancellingClosesEveryBundleStream) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  ASSERT_TRUE(b_->prepare_bundle(15));
  const Bytes stream = bundle_stream(*b_, *a_);
  // Without this wait, the later check for an empty list could pass before the stream had even
  // reached the initiator.
  ASSERT_TRUE(eventually([&] { return lists_stream(*a_, stream); }));
  // Sets up both things that cancelling must end: an open stream that has sent nothing and a
  // bundle still waiting to be requested.
  ASSERT_TRUE(b_->prepare_bundle(15));
  ASSERT_TRUE(b_->cancel_bundles());
  EXPECT_EQ(code_of(b_->send_bundle_chunk(stream)), kErrState);
  EXPECT_EQ(code_of(b_->request_bundle()), kErrState);
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  // Cancelling clears the place for a prepared bundle at once, so a new one needs no wait.
  ASSERT_TRUE(b_->prepare_bundle(15));
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(Bundles, ASecondDocumentThatFindsTheFirstUnreadEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // Neither document is read. The first pass leaves its event in the initiator's queue and the
  // second finds it there.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(b_->prepare_bundle(15));
    const Bytes stream = bundle_stream(*b_, *a_);
    ASSERT_EQ(send_all(*b_, stream), 1);
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return a_->events().count<BundleEvent>() == 1; }));
    } else {
      // The publisher waits to retry beside the sweep; nothing else waits on that clock here.
      ASSERT_TRUE(eventually([&] { return initiator_clock_.waiting() >= 2; }));
    }
  }
  // Uses up the whole time allowed for publishing, so the waiting second document is given up and
  // the session ends with it.
  initiator_clock_.advance(kPublishBudget);
  ASSERT_TRUE(a_->done().wait_for(5s));
  ASSERT_TRUE(a_->err());
  EXPECT_EQ(a_->err()->code(), kErrState);
}

// The scripted joiner asks for a bundle that the initiator would produce, though the
// initiator prepared none: approving is allowed, the peer's opening ends the session.
TEST_F(ScriptedJoiner, APeerOpenedBundleWithoutAPreparedOneEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  // A descriptor that is consistent in itself: 200 bytes fit into one chunk of 4096. Its id and
  // digest are random, so no bundle of the initiator's can match it.
  auto descriptor = bundle::marshal_resource_descriptor({.bundle_id = random_bytes(16),
                                                         .bundle_generation = 1,
                                                         .direction = 1,
                                                         .section_mask = 1,
                                                         .document_digest = random_bytes(32),
                                                         .document_length = 200,
                                                         .chunk_bytes = 4096,
                                                         .chunk_count = 1,
                                                         .maximum_sealed_bytes = kBundleBudget});
  ASSERT_TRUE(descriptor) << err(descriptor);
  const Bytes grant = granted(bundle::kFeature, *descriptor, kBundleBudget);
  ASSERT_FALSE(grant.empty());
  // The open message is built by hand, since the scripted peer can send what a real session would
  // refuse to.
  auto open = peerstream::marshal({.kind = peerstream::kKindOpen,
                                   .generation = 1,
                                   .grant_id = grant,
                                   .stream_id = random_bytes(16),
                                   .feature = bundle::kFeature,
                                   .reason_code = 0});
  ASSERT_TRUE(open);
  send(*open);
  expect_failure(kErrState);
}

}  // namespace
}  // namespace cadrem::peersession
