/*
 * Tests that pin down the byte layout, limits and error codes of the codecs behind a file
 * transfer: binary data frames, file offers, JSON control records and the checkpoint journal. Many
 * cases turn a result into text with code_of, which gives "ok" or the error code, so a changed
 * code fails here just as a changed verdict does. Limits are often probed on both sides, the last
 * accepted value next to the first refused one. The fixtures kId and kSha are shared, and no test
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/encoding.h"
#include "core/testing.h"
#include "transfer/filetransfer/control.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/journal.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;

// 32 hex digits for a 16-byte id. The letters are in lower case because decoding a frame returns
// the id that way, so results can be compared with this text directly.
const std::string kId = "00112233445566778899aabbccddeeff";
const std::string kSha(64, 'a');

// Builds a frame by hand instead of with the encoder, so that it can be malformed. The header
// takes 1 + 1 + 1 + 16 + 8 + 4 = 31 bytes. length_field is what the header claims, payload + extra
// is what really follows: frame(kFrameData, 3, 3, 1) claims 3 bytes and carries 4.
Bytes frame(uint8_t kind, uint32_t length_field, size_t payload, size_t extra = 0,
            uint8_t version = kFrameVersion) {
  ByteWriter w;
  w.u8(kFrameMagic).u8(version).u8(kind).bytes(*hex_decode(kId)).u64(7).u32(length_field);
  Bytes out = w.take();
  out.resize(out.size() + payload + extra, 'x');
  return out;
}

TEST(Frames, DecodeTable) {
  // Appends the text to an empty frame that already claims its length, since frame() can only fill
  // with 'x' and an abort reason must be spelled exactly.
  auto with_payload = [](uint8_t kind, std::string_view p) {
    Bytes f = frame(kind, static_cast<uint32_t>(p.size()), 0);
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  // An end frame claims length 0 and still carries a 32-byte digest, hence 31 + 32 = 63 bytes. A
  // data frame holds 1 to 12257 bytes, so at most 12288 with its header. The last case reaches 31
  // + 16354 = 16385, one past 16384. Of the short ones, 30 bytes cannot hold a header, and 31
  // bytes claiming 1 lack the payload.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view want;
  } cases[] = {
      {"full data frame", frame(kFrameData, 12257, 12257), "ok"},
      {"data payload 12258", frame(kFrameData, 12258, 12258), kErrFrameInvalid},
      {"empty data", frame(kFrameData, 0, 0), kErrFrameInvalid},
      {"data with bytes after", frame(kFrameData, 3, 3, 1), kErrFrameInvalid},
      {"end of 63", frame(kFrameEnd, 0, 0, 32), "ok"},
      {"end of 62", frame(kFrameEnd, 0, 0, 31), kErrFrameInvalid},
      {"end of 64", frame(kFrameEnd, 0, 0, 33), kErrFrameInvalid},
      {"end with a length", frame(kFrameEnd, 1, 0, 32), kErrFrameInvalid},
      {"cancel", with_payload(kFrameAbort, ""), "ok"},
      {"source changed", with_payload(kFrameAbort, "SOURCE_CHANGED"), "ok"},
      {"transfer failed", with_payload(kFrameAbort, "TRANSFER_FAILED"), "ok"},
      {"reason cut short", with_payload(kFrameAbort, "SOURCE_CHANGE"), kErrFrameInvalid},
      {"reason in lower case", with_payload(kFrameAbort, "transfer_failed"), kErrFrameInvalid},
      {"ack with a payload", frame(kFrameAck, 3, 3), "ok"},
      {"version 2", frame(kFrameAck, 0, 0, 0, 2), kErrFrameInvalid},
      {"kind 0", frame(0, 0, 0), kErrFrameInvalid},
      {"kind 7", frame(7, 0, 0), kErrFrameInvalid},
      {"31 bytes claiming 1", frame(kFrameAck, 1, 0), kErrFrameInvalid},
      {"30 bytes", Bytes(30, kFrameMagic), kErrFrameInvalid},
      {"over 16384", frame(kFrameAbort, 16354, 16354), kErrFrameInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(decode_data_frame(c.bytes)), c.want) << c.what;
  }
  // The table checks only the verdict. Here the 32 bytes behind the header must end up in digest
  // and leave payload empty.
  auto f = decode_data_frame(frame(kFrameEnd, 0, 0, 32));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->transfer_id, kId);
  EXPECT_EQ(f->offset, 7u);
  EXPECT_EQ(f->digest.size(), 32u);
  EXPECT_TRUE(f->payload.empty());
}

TEST(Frames, EncoderRefusesWhatTheDecoderRefuses) {
  Bytes big(12258, 1), digest(32, 2);
  // The largest payload allowed, as a view into big, whose one extra byte serves the refused case.
  ByteView full(big.data(), 12257);
  auto enc = [&](uint8_t kind, ByteView payload, ByteView dig) {
    return encode_data_frame(kind, kId, 0, payload, dig);
  };
  auto full_frame = enc(kFrameData, full, {});
  ASSERT_TRUE(full_frame);
  EXPECT_EQ(full_frame->size(), 12288u);
  EXPECT_EQ(enc(kFrameEnd, {}, digest)->size(), kEndFrameSize);
  EXPECT_EQ(code_of(enc(kFrameData, big, {})), kErrFrameInvalid);
  EXPECT_EQ(code_of(enc(kFrameData, {}, {})), kErrFrameInvalid);
  // The encoder is stricter than the decoder here: the decode table accepts an ack with a payload,
  // but none may be written.
  EXPECT_EQ(code_of(enc(kFrameAck, as_bytes("abc"), {})), kErrFrameInvalid);
  EXPECT_EQ(code_of(enc(kFrameAbort, as_bytes("SOURCE_CHANGE"), {})), kErrFrameInvalid);
  EXPECT_EQ(code_of(enc(kFrameEnd, {}, ByteView(digest.data(), 31))), kErrFrameInvalid);
  // A digest given with an ack is refused, not silently dropped.
  EXPECT_EQ(code_of(enc(kFrameAck, {}, digest)), kErrFrameInvalid);
  EXPECT_EQ(code_of(enc(7, {}, {})), kErrFrameInvalid);
  // Without its first digit the id has 31 hex digits and cannot make 16 bytes.
  EXPECT_EQ(code_of(encode_data_frame(kFrameAck, kId.substr(1), 0, {}, {})), kErrFrameInvalid);

  // An upper-case id encodes the same bytes; decoding gives it back in lower case.
  std::string upper = "00112233445566778899AABBCCDDEEFF";
  auto a = encode_data_frame(kFrameAck, upper, 9, {}, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(decode_data_frame(a->view())->transfer_id, kId);

  // Into a buffer with room, without reallocating.
  SecretBytes dst;
  dst.reserve(kMaxFrameSize);
  // Taken after reserve, so an unchanged pointer shows that the frame went into the reserved
  // space. The result is also the reference for the in-place encoder below, which is why both
  // calls use the same id, offset 5 and payload.
  const uint8_t* before = dst.data();
  ASSERT_TRUE(encode_data_frame_with_id(dst, kFrameData, *hex_decode(kId), 5, full, {}));
  EXPECT_EQ(dst.data(), before);
  EXPECT_EQ(dst.size(), 12288u);

  // In place, in front of a payload already in the buffer: the same bytes, the same refusals.
  SecretBytes place(kFrameHeaderSize + 12257);
  // The payload has to sit right behind the header space beforehand, because the in-place call is
  // given only its length. It takes no kind either: the result must equal the data frame in dst.
  std::copy(full.begin(), full.end(), place.span().begin() + kFrameHeaderSize);
  ASSERT_TRUE(encode_data_frame_in_place(place.span(), *hex_decode(kId), 5, 12257));
  EXPECT_TRUE(std::ranges::equal(place.view(), dst.view()));
  EXPECT_EQ(code_of(encode_data_frame_in_place(place.span(), *hex_decode(kId), 5, 0)),
            kErrFrameInvalid);
  // place has exactly 12288 bytes and could not hold 31 + 12258 anyway, so a separate buffer is
  // used to try the payload limit.
  SecretBytes roomier(kMaxFrameSize);
  EXPECT_EQ(code_of(encode_data_frame_in_place(roomier.span(), *hex_decode(kId), 5, 12258)),
            kErrFrameInvalid);
  EXPECT_EQ(code_of(encode_data_frame_in_place(place.span().first(100), *hex_decode(kId), 5, 70)),
            kErrFrameInvalid);  // 31 + 70 bytes do not fit in 100
  // The id is passed as raw bytes here, and 15 of them are one too few.
  EXPECT_EQ(code_of(encode_data_frame_in_place(place.span(), ByteView(full.data(), 15), 5, 1)),
            kErrFrameInvalid);
}

// The limit is 4096 plus 2 for each data frame the file needs, a partly filled frame counting as a
// whole one. 12257 bytes fit one frame and give 4098; one byte more needs a second and gives 4100.
// 104'857'600 / 12257 rounds up to 8555, and 4096 + 2 * 8555 = 21'206.
TEST(Frames, BudgetLimits) {
  EXPECT_EQ(*data_frame_budget_limit(0), 4096u);
  EXPECT_EQ(*data_frame_budget_limit(1), 4098u);
  EXPECT_EQ(*data_frame_budget_limit(12257), 4098u);
  EXPECT_EQ(*data_frame_budget_limit(12258), 4100u);
  EXPECT_EQ(*data_frame_budget_limit(104'857'600), 21'206u);
  EXPECT_EQ(*data_frame_budget_limit(kMaxFileSize), 2 * 1'752'047u + 4096);
}

TEST(Offers, Names) {
  const std::string n255(255, 'n'), n256(256, 'n');
  // Device names are refused regardless of letter case, with or without an extension. So are path
  // separators, a trailing space or dot, and control characters, among them U+0085, written here
  // as its UTF-8 bytes \xc2\x85. \xff is not valid UTF-8 at all.
  for (std::string_view bad :
       {"con.txt", "Aux",   "LPT9.log", "a:b",  "x\\y", "x/y",      "../x", "..",
        ".",       "name ", "name.",    "a\tb", "nul",  "COM1",     "a*b",  "a?b",
        "a\"b",    "a<b",   "a>b",      "a|b",  "\x7f", "\xc2\x85", "\xff", ""}) {
    EXPECT_EQ(code_of(validate_name(bad)), kErrNameInvalid) << bad;
  }
  EXPECT_EQ(code_of(validate_name(n256)), kErrNameInvalid);
  // Near misses that must stay usable: COM10 and LPT0 are ordinary names although COM1 and LPT9
  // are not, and dots may stand at the start or in the middle.
  for (std::string_view good : {"COM10.txt", "LPT0", "CON .txt", "report.pdf", ".hidden",
                                "caf\xc3\xa9.txt", "COMA", "a..b"}) {
    EXPECT_EQ(code_of(validate_name(good)), "ok") << good;
  }
  EXPECT_EQ(code_of(validate_name(n255)), "ok");
}

TEST(Offers, Validate) {
  Offer base{kId, "a.bin", 10, kSha, kMaxChunkBytes};
  // Each case changes a fresh copy of base, so a refusal can come only from the field that case
  // touches.
  auto with = [&](auto change) {
    Offer o = base;
    change(o);
    return code_of(validate_offer(o));
  };
  EXPECT_EQ(with([](Offer&) {}), "ok");
  EXPECT_EQ(with([](Offer& o) { o.size = kMaxFileSize; }), "ok");
  EXPECT_EQ(with([](Offer& o) { o.size = kMaxFileSize + 1; }), kErrTooLarge);
  // A chunk size of zero shares its error code with one that is too large.
  EXPECT_EQ(with([](Offer& o) { o.chunk_bytes = 0; }), kErrTooLarge);
  EXPECT_EQ(with([](Offer& o) { o.chunk_bytes = kMaxChunkBytes + 1; }), kErrTooLarge);
  // Either letter case is valid hex in an offer; the journal tests below show that the digest is
  // nevertheless compared there as exact text.
  EXPECT_EQ(with([](Offer& o) { o.transfer_id = "00112233445566778899AABBCCDDEEFF"; }), "ok");
  EXPECT_EQ(with([](Offer& o) { o.sha256 = std::string(64, 'F'); }), "ok");
  EXPECT_EQ(with([](Offer& o) { o.transfer_id.pop_back(); }), kErrOfferInvalid);
  EXPECT_EQ(with([](Offer& o) { o.transfer_id[0] = 'g'; }), kErrOfferInvalid);
  EXPECT_EQ(with([](Offer& o) { o.sha256 += "0"; }), kErrOfferInvalid);
  EXPECT_EQ(with([](Offer& o) { o.name = "con"; }), kErrNameInvalid);
}

// Supplies the valid protocol member, so that a case passes or fails by the members it adds. It
// needs at least one, because the comma after the protocol is always written.
std::string record(std::string_view members) {
  return "{\"protocol\":\"file.transfer.v2\"," + std::string(members) + "}";
}

// Compares the whole text, so member order counts: offset and prefixSHA256 come before protocol.
// Members left empty, such as role, must not appear.
TEST(Control, WritesCompactMembersInOrder) {
  ControlEnvelope e;
  e.kind = std::string(kKindAccept);
  e.transfer_id = kId;
  e.prefix_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  auto accept = encode_control(e);
  ASSERT_TRUE(accept);
  EXPECT_EQ(
      accept->chars(),
      "{\"prefixSHA256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
      "\"protocol\":\"file.transfer.v2\",\"kind\":\"accept\",\"transferId\":\"" +
          kId + "\"}");

  ControlEnvelope o;
  o.kind = std::string(kKindOffer);
  o.transfer_id = kId;
  o.reason = std::string(kOfferCapabilities);
  o.offer = Offer{kId, "a.bin", 3, kSha, kMaxChunkBytes, true, true};
  o.offset = 5;
  auto offer = encode_control(o);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->chars(),
            "{\"offset\":5,\"protocol\":\"file.transfer.v2\",\"kind\":\"offer\",\"transferId\":\"" +
                kId +
                "\",\"reason\":\"supports-cumulative-ack-v1,supports-prefix-phase-v1\","
                "\"offer\":{\"transferId\":\"" +
                kId + "\",\"name\":\"a.bin\",\"size\":3,\"sha256\":\"" + kSha +
                "\",\"chunkBytes\":12257}}");
  auto back = decode_control(offer->view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->offset, 5u);
  ASSERT_TRUE(back->offer);
  EXPECT_EQ(back->offer->name, "a.bin");
  EXPECT_FALSE(back->offer->cumulative_ack);  // the flags never travel
}

TEST(Control, SizeLimitOnBothPaths) {
  // record() already closes the object, so head ends in a brace that lands inside the open reason
  // string as its first character. The 2 stands for the final quote and brace, which makes the
  // text valid JSON of exactly n bytes.
  auto sized = [](size_t n) {
    std::string head = record("\"kind\":\"x\",\"reason\":\"");
    return head + std::string(n - head.size() - 2, 'r') + "\"}";
  };
  EXPECT_EQ(sized(12288).size(), 12288u);
  EXPECT_EQ(code_of(decode_control(as_bytes(sized(12288)))), "ok");
  EXPECT_EQ(code_of(decode_control(as_bytes(sized(12289)))), kErrProtocolInvalid);

  auto with_reason = [](size_t n) {
    ControlEnvelope e;
    e.kind = "x";
    e.reason = std::string(n, 'r');
    return encode_control(e);
  };
  // The text around the reason is 54 bytes, so 12234 letters fill the record to 12288 and one more
  // is refused. An 'r' needs no escaping and adds exactly one byte.
  std::string overhead = "{\"protocol\":\"file.transfer.v2\",\"kind\":\"x\",\"reason\":\"\"}";
  EXPECT_EQ(with_reason(12288 - overhead.size())->size(), 12288u);
  EXPECT_EQ(code_of(with_reason(12289 - overhead.size())), kErrProtocolInvalid);
}

TEST(Control, ReaderTable) {
  // White space may follow the object, but nothing else. 18446744073709551615 is the largest
  // 64-bit value, and 4294967296 is the first that does not fit in 32 bits. An unknown kind
  // passes, while an unknown member is refused in the record and in its offer alike.
  struct Case {
    std::string text;
    std::string_view want;
  } cases[] = {
      {record("\"kind\":\"accept\"") + " \n\t", "ok"},
      {record("\"kind\":\"accept\"") + "{}", kErrProtocolInvalid},
      {record("\"kind\":\"accept\"") + "x", kErrProtocolInvalid},
      {std::string("{\"protocol\":\"file.transfer.v1\",\"kind\":\"x\"}"), kErrProtocolInvalid},
      {std::string("{\"kind\":\"x\"}"), kErrProtocolInvalid},
      {record("\"kind\":\"\""), kErrProtocolInvalid},
      {record("\"kind\":\"brand-new\""), "ok"},
      {record("\"kind\":\"x\",\"extra\":1"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offer\":{\"cumulativeACK\":true}"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offer\":{\"NAME\":\"a\"}"), "ok"},
      {record("\"KIND\":\"x\",\"TransferID\":\"ab\""), "ok"},
      {record("\"kind\":\"x\",\"offset\":\"5\""), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offset\":-1"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offset\":1.5"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offset\":18446744073709551616"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offset\":18446744073709551615"), "ok"},
      {record("\"kind\":\"x\",\"offer\":{\"chunkBytes\":4294967296}"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"role\":7"), kErrProtocolInvalid},
      {record("\"kind\":\"x\",\"offer\":[]"), kErrProtocolInvalid},
      {std::string("[]"), kErrProtocolInvalid},
      {std::string(""), kErrProtocolInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(decode_control(as_bytes(c.text))), c.want) << c.text;
  }

  // Kind and kind count as the same member, since names match without regard to case. For offer,
  // unlike for reason, a later null clears the earlier value.
  auto r = decode_control(as_bytes(record(
      "\"Kind\":\"a\",\"kind\":\"b\",\"reason\":\"x\",\"reason\":null,\"offer\":{\"size\":1},"
      "\"offer\":null")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "b");    // a repeated member takes its last value
  EXPECT_EQ(r->reason, "x");  // null leaves it as it was
  EXPECT_FALSE(r->offer.has_value());
}

// A token must equal a whole entry between commas: spaces are not trimmed and letter case counts.
TEST(Control, Capabilities) {
  EXPECT_TRUE(has_capability("supports-session-end-ack-v1", kCapSessionEndAck));
  EXPECT_TRUE(has_capability("supports-session-end-ack-v1,other", kCapSessionEndAck));
  EXPECT_TRUE(has_capability("other,supports-session-end-ack-v1", kCapSessionEndAck));
  EXPECT_FALSE(has_capability(" supports-session-end-ack-v1", kCapSessionEndAck));
  EXPECT_FALSE(has_capability("supports-session-end-ack-v1 ,x", kCapSessionEndAck));
  EXPECT_FALSE(has_capability("SUPPORTS-SESSION-END-ACK-V1", kCapSessionEndAck));
  EXPECT_FALSE(has_capability("", kCapSessionEndAck));
  EXPECT_TRUE(has_capability(kOfferCapabilities, kCapPrefixPhase));
  EXPECT_TRUE(has_capability(kOfferCapabilities, kCapCumulativeAck));
}

// A valid state to start from: 10 bytes need one data frame, so the budget is 4096 + 2 = 4098, and
// the offset of 4 lies within the size.
CheckpointState state() { return {3, 10, kSha, 4, std::string(64, 'b'), 4098, 4096}; }

TEST(Journal, RoundTripAndStrictness) {
  SecretBytes enc = encode_checkpoint_state(state());
  EXPECT_EQ(enc.chars(), "{\"version\":3,\"size\":10,\"sha256\":\"" + kSha +
                             "\",\"offset\":4,\"prefixSHA256\":\"" + std::string(64, 'b') +
                             "\",\"frameBudget\":4098,\"frameBudgetUsed\":4096}");
  auto back = decode_checkpoint_journal(enc.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, state());
  EXPECT_TRUE(back->has_frame_budget_used);

  std::string text(enc.chars());
  // Drops the closing brace, so that each case can add to the object and close it itself.
  std::string body = text.substr(0, text.size() - 1);
  // Stricter than the control reader: a repeated member is refused even with the same value, and
  // so is a null version.
  for (std::string bad :
       {body + ",\"offset\":4}", body + ",\"extra\":1}", body + "} x", body + "}{}",
        std::string("[]"), std::string("{\"version\":null}"), std::string("{\"version\":3.5}"),
        std::string("{\"size\":-1}"), std::string("{\"sha256\":5}")}) {
    EXPECT_EQ(code_of(decode_checkpoint_journal(as_bytes(bad))), kErrCheckpointInvalid) << bad;
  }
  EXPECT_EQ(code_of(decode_checkpoint_journal(as_bytes(body + "}  \n"))), "ok");

  // Trailing spaces are allowed, so padding to exactly n bytes tests the 2048-byte limit alone.
  auto padded = [&](size_t n) { return body + "}" + std::string(n - text.size(), ' '); };
  EXPECT_EQ(code_of(decode_checkpoint_journal(as_bytes(padded(2048)))), "ok");
  EXPECT_EQ(code_of(decode_checkpoint_journal(as_bytes(padded(2049)))), kErrCheckpointInvalid);
}

TEST(Journal, Validation) {
  Offer offer{kId, "a.bin", 10, kSha, kMaxChunkBytes};
  auto check = [&](std::string json, bool legacy, uint64_t budget = 4098) {
    auto j = decode_checkpoint_journal(as_bytes(json));
    // Decoding and validation fail with the same code. The separate text keeps a mistyped journal
    // from passing as the refusal a case expects.
    if (!j) return std::string("decode");
    return code_of(validate_checkpoint_journal(*j, offer, budget, legacy));
  };
  std::string digest = "\"prefixSHA256\":\"" + std::string(64, 'b') + "\"";
  // Both prefixes are left open, so that each case adds its budget members and the closing brace.
  std::string v3 = "{\"version\":3,\"size\":10,\"sha256\":\"" + kSha + "\",\"offset\":4," + digest;
  std::string v2 = "{\"version\":2,\"size\":10,\"sha256\":\"" + kSha + "\",\"offset\":4," + digest;
  EXPECT_EQ(check(v3 + ",\"frameBudget\":4098,\"frameBudgetUsed\":4098}", false), "ok");
  // The whole budget may be used up, as 4098 of 4098 above, but not exceeded.
  EXPECT_EQ(check(v3 + ",\"frameBudget\":4098,\"frameBudgetUsed\":4099}", false),
            kErrCheckpointInvalid);
  // The stored budget must equal the one computed for the offer, even if nothing has been used.
  EXPECT_EQ(check(v3 + ",\"frameBudget\":4097,\"frameBudgetUsed\":0}", false),
            kErrCheckpointInvalid);
  // Version 3 has to state its usage; a missing frameBudgetUsed is not taken as 0.
  EXPECT_EQ(check(v3 + ",\"frameBudget\":4098}", false), kErrCheckpointInvalid);
  // Version 2 passes only with the legacy flag, and then only without a frame budget.
  EXPECT_EQ(check(v2 + "}", false), kErrCheckpointInvalid);
  EXPECT_EQ(check(v2 + "}", true), "ok");
  EXPECT_EQ(check(v2 + ",\"frameBudget\":4098}", true), kErrCheckpointInvalid);
  // The legacy flag admits the older version, not a newer one.
  EXPECT_EQ(check("{\"version\":4,\"size\":10,\"sha256\":\"" + kSha + "\",\"offset\":4," + digest +
                      ",\"frameBudget\":4098,\"frameBudgetUsed\":0}",
                  true),
            kErrCheckpointInvalid);
  // The digest text must match as offered, letter case included.
  std::string upper = kSha;
  for (char& c : upper) c = 'A';
  EXPECT_EQ(check("{\"version\":3,\"size\":10,\"sha256\":\"" + upper + "\",\"offset\":4," + digest +
                      ",\"frameBudget\":4098,\"frameBudgetUsed\":0}",
                  false),
            kErrCheckpointInvalid);
  // An offset of 11 lies past the end of the 10-byte file.
  EXPECT_EQ(check("{\"version\":3,\"size\":10,\"sha256\":\"" + kSha + "\",\"offset\":11," + digest +
                      ",\"frameBudget\":4098,\"frameBudgetUsed\":0}",
                  false),
            kErrCheckpointInvalid);
  // With 4 bytes already received, the digest of that prefix may not be missing.
  EXPECT_EQ(check("{\"version\":3,\"size\":10,\"sha256\":\"" + kSha +
                      "\",\"offset\":4,\"frameBudget\":4098,\"frameBudgetUsed\":0}",
                  false),
            kErrCheckpointInvalid);
}

}  // namespace
}  // namespace cadrem::filetransfer
