// The document stream: between two sessions (the initiator asks and writes, the joiner reads),
// and against a scripted peer that asks with the initiator as the writer and sends a frame to it.
#include <gtest/gtest.h>

#include <future>

#include "core/encoding.h"
#include "records/document/document.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

document::Operation insert(uint32_t base, uint32_t offset, std::string_view text) {
  return {.kind = document::kKindInsert,
          .base_version = base,
          .next_version = base + 1,
          .offset_utf8_bytes = offset,
          .text_bytes = to_bytes(text)};
}

class DocumentPair : public testing::SessionPair {
 protected:
  Bytes stream() {
    return granted_stream([&] { return a_->request_document(); },
                          [&](const Bytes& g) { return a_->open_document_stream(g); });
  }

  static std::optional<DocumentEvent> next(Session& s) {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto e = s.events().pop<DocumentEvent>(ctx);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
};

// The 33rd edit follows a snapshot on the wire; both replicas agree after every operation, and
// edits the writer's replica would refuse come back to the caller with nothing sent.
TEST_F(DocumentPair, SnapshotCadenceAndRefusedEdits) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = stream();
  ASSERT_FALSE(id.empty());
  std::string text;
  auto both_see = [&](uint32_t revision, uint32_t version, uint32_t mutations) {
    for (Session* s : {a_.get(), b_.get()}) {
      auto e = next(*s);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->stream_id, id);
      EXPECT_EQ(e->state.next_revision, revision + 1);
      EXPECT_EQ(e->state.document_version, version);
      EXPECT_EQ(e->state.mutations_since_snapshot, mutations);
      EXPECT_EQ(to_string(e->state.text_bytes), text);
    }
  };
  for (uint32_t i = 0; i < 32; ++i) {
    document::Operation op = insert(i, i, "x");
    op.document_id = Bytes(16, 0xEE);  // the stream's own binding replaces these
    op.document_generation = 7;
    op.revision = 1000;
    ASSERT_TRUE(a_->send_document(id, op)) << i;
    text += "x";
    ASSERT_NO_FATAL_FAILURE(both_see(i + 1, i + 1, i + 1));
  }
  // The 33rd: an automatic snapshot first (revision 33), then the edit (34).
  ASSERT_TRUE(a_->send_document(id, insert(32, 0, "\xC3\xA9")));
  ASSERT_NO_FATAL_FAILURE(both_see(33, 32, 0));
  text = "\xC3\xA9" + text;
  ASSERT_NO_FATAL_FAILURE(both_see(34, 33, 1));

  const std::pair<document::Operation, std::string_view> refused[] = {
      {insert(32, 0, "y"), document::kErrVersionConflict},
      {insert(33, 1, "y"), document::kErrOffsetUtf8BoundaryInvalid},
      {{.kind = document::kKindDelete,
        .base_version = 33,
        .next_version = 34,
        .offset_utf8_bytes = 30,
        .delete_byte_length = 10},
       document::kErrOffsetUtf8BoundaryInvalid},
      {{.kind = document::kKindSnapshot, .text_bytes = to_bytes("x"), .document_version = 33},
       document::kErrSnapshotMismatch},
      {insert(33, 0, "\x01"), document::kErrInsertTextInvalid},
  };
  for (const auto& [op, code] : refused) EXPECT_EQ(code_of(a_->send_document(id, op)), code);
  // A snapshot the caller sends is sent as it is, with nothing before it.
  ASSERT_TRUE(a_->send_document(
      id, {.kind = document::kKindSnapshot, .text_bytes = to_bytes(text), .document_version = 33}));
  ASSERT_NO_FATAL_FAILURE(both_see(35, 33, 0));
  EXPECT_EQ(a_->events().count<DocumentEvent>(), 0u);
  EXPECT_EQ(b_->events().count<DocumentEvent>(), 0u);

  // The reader does not send.
  EXPECT_EQ(code_of(b_->send_document(id, insert(33, 0, "z"))), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// The writer's own publication gives up after 2 s: the caller hears of it, the operation has been
// delivered and the session goes on.
TEST_F(DocumentPair, APublicationTimeOutAfterASendGoesToTheCaller) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = stream();
  ASSERT_FALSE(id.empty());
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(a_->send_document(id, insert(i, i, "a"))) << i;
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(next(*b_));
  auto sending =
      std::async(std::launch::async, [&] { return a_->send_document(id, insert(8, 8, "b")); });
  ASSERT_TRUE(eventually([&] {
    initiator_clock_.advance(100ms);
    return sending.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(code_of(sending.get()), kErrDocumentConsumerTimeout);
  auto delivered = next(*b_);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(to_string(delivered->state.text_bytes), "aaaaaaaab");
  while (a_->events().try_pop<DocumentEvent>()) {
  }
  ASSERT_TRUE(a_->send_document(id, insert(9, 9, "c")));
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// A peer asking for a document that this side writes: any frame it sends ends the session.
class ScriptedDocument : public testing::ScriptedJoiner {};

TEST_F(ScriptedDocument, AFrameToTheWriterEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator_with({.generation = 1, .features = {1, 1540}}));
  auto descriptor = document::marshal_resource_descriptor({.document_id = random_bytes(16),
                                                           .document_generation = 1,
                                                           .writer_direction = 1,
                                                           .snapshot_interval = 32});
  ASSERT_TRUE(descriptor);
  const Bytes grant = granted(document::kFeature, *descriptor, 65'536);
  ASSERT_FALSE(grant.empty());
  const Bytes stream = random_bytes(16);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto channel = open_stream(ctx, grant, stream, document::kFeature);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually(
      [&] { return a_->authority().streams == std::vector<std::string>{hex_encode(stream)}; }));
  ASSERT_TRUE(channel->send_frame(Context::background(), Bytes(100, 7)));
  expect_failure(kErrState);
}

}  // namespace
}  // namespace cadrem::peersession
