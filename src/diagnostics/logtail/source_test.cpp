// The log source over real files in a temporary folder.
#include "diagnostics/logtail/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing.h"

namespace cadrem::logtail {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
namespace fs = std::filesystem;

// 105 bytes long, a length the padding in later tests counts from. The tests expect its severity,
// component and event to come back as the codes 2, 2 and 6.
const std::string kWarn =
    R"({"schema":"cadrem.diagnostic.safe-event/v1","severity":"WARN","component":"TRANSPORT","event":"DEGRADED"})";

TEST(SafeEvent, OnlyTheFourMembersWithKnownValues) {
  const SafeEvent warn{2, 2, 6};
  // Spellings of one event that must all parse alike: members in another order, spaces around the
  // tokens, a carriage return left over from a CRLF ending, and the JSON escape \/ for a slash.
  for (const std::string& line : {
           kWarn,
           std::string(R"({"event":"DEGRADED","component":"TRANSPORT","severity":"WARN",)"
                       R"("schema":"cadrem.diagnostic.safe-event/v1"})"),
           std::string(R"( { "schema" : "cadrem.diagnostic.safe-event/v1" , "severity":"WARN",)"
                       R"( "component":"TRANSPORT" , "event" : "DEGRADED" } )"),
           kWarn + "\r",
           std::string(R"({"schema":"cadrem.diagnostic.safe-event\/v1","severity":"WARN",)"
                       R"("component":"TRANSPORT","event":"DEGRADED"})"),
       }) {
    auto e = parse_safe_event(as_bytes(line));
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(*e, warn) << line;
  }
  // The severity is pasted in raw, so the caller brings its own quotes and can also pass a bare
  // number. The tail lands just before the closing brace, where it can add an extra or a repeated
  // member.
  auto line = [](std::string_view severity, std::string_view tail = "") {
    return std::string(R"({"schema":"cadrem.diagnostic.safe-event/v1","severity":)") +
           std::string(severity) + R"(,"component":"TRANSPORT","event":"DEGRADED")" +
           std::string(tail) + "}";
  };
  // Each entry departs from the accepted form in its own way, such as a lower-case value, a number
  // for a string, an unknown or repeated member, text after the object, another schema version, a
  // missing member or a byte that is not UTF-8. All of them share one error code, so the failing
  // line is printed to tell them apart.
  for (const std::string& bad : {
           std::string(),
           line(R"("warn")"),
           line("2"),
           line(R"("WARN")", R"(,"extra":"x")"),
           line(R"("WARN")", R"(,"severity":"WARN")"),
           line(R"("WARN")") + "{}",
           line(R"("WARN")") + " x",
           std::string(R"({"schema":"cadrem.diagnostic.safe-event/v2","severity":"WARN",)"
                       R"("component":"TRANSPORT","event":"DEGRADED"})"),
           std::string(R"({"schema":"cadrem.diagnostic.safe-event/v1","severity":"WARN",)"
                       R"("component":"TRANSPORT"})"),
           std::string("[1]"),
           line("\"W\xff\""),
       }) {
    EXPECT_EQ(code_of(parse_safe_event(as_bytes(bad))), kErrRecordInvalid) << bad;
  }
}

// Gives each test its own folder with one log file, listed in the catalog under source 1. The
// catalog is a member because opening a source takes a pointer to it.
class LogSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/cadrem-logsource-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "diagnostic.log";
    // The file has to exist before a source can open it. This line also stands in for earlier
    // content: if a source began at the start of the file, an extra record would upset the
    // expected sequences.
    write("old line that is never read\n");
    auto c = new_catalog({{1, path_.string()}});
    ASSERT_TRUE(c);
    catalog_ = *c;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream closes on return, so the text is in the file before the next poll. The default mode
  // appends and creates a missing file, trunc empties it first, and in with out overwrites from
  // the start while keeping the length.
  void write(std::string_view text, std::ios::openmode mode = std::ios::app) {
    std::ofstream out(path_, std::ios::binary | mode);
    out << text;
  }
  std::unique_ptr<Source> open(SourceOptions o = {}) {
    auto s = new_source_with_options(&catalog_, 1, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  // For polls that must succeed. Tests that expect an error call the source directly, since this
  // helper would record the error as a failure.
  static std::vector<Record> poll(Source& s) {
    auto r = s.poll(cadrem::Context::background());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::vector<Record>{};
  }
  static Record event(uint64_t generation, uint64_t sequence) {
    return {kRecordEvent, generation, sequence, 2, 2, 6};
  }
  static Record discard(uint64_t generation, uint64_t sequence) {
    return {kRecordDiscard, generation, sequence, 0, 0, 0};
  }
  // A rotation carries the generation it begins, not the one it ends, and takes a sequence number
  // of its own.
  static Record rotation(uint64_t generation, uint64_t sequence) {
    return {kRecordRotation, generation, sequence, 0, 0, 0};
  }

  fs::path dir_, path_;
  Catalog catalog_;
};

TEST_F(LogSource, LinesAppendedAfterOpening) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(poll(*s).empty());
  // 511 bytes before the line feed fit; 512 are one discard, whatever they hold.
  const std::string padded =
      kWarn.substr(0, kWarn.size() - 1) + std::string(511 - kWarn.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 511u);
  // Three lines in one read: 511 bytes give an event, the added space makes 512 and a discard, and
  // the empty line is a discard too.
  write(padded + "\n" + padded + " \n\n");
  write(kWarn.substr(0, 20));
  EXPECT_EQ(poll(*s), (std::vector<Record>{event(1, 1), discard(1, 2), discard(1, 3)}));
  EXPECT_TRUE(poll(*s).empty());  // a line without its line feed waits
  write(kWarn.substr(20) + "\n");
  // The first 20 bytes were read by an earlier poll, so this event shows that the partial line is
  // kept between polls. Sequence 4 shows that waiting for the rest used up no number.
  EXPECT_EQ(poll(*s), (std::vector<Record>{event(1, 4)}));
  EXPECT_TRUE(s->close());
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrClosed);
}

TEST_F(LogSource, OneReadOfAtMost8192Bytes) {
  auto s = open();
  ASSERT_TRUE(s);
  // 50 lines of 200 bytes: 8,192 bytes hold 40 of them and part of the 41st.
  const std::string line = kWarn + std::string(199 - kWarn.size(), ' ') + "\n";
  ASSERT_EQ(line.size(), 200u);
  std::string all;
  for (int i = 0; i < 50; ++i) all += line;
  write(all);
  // 40 lines take 8,000 bytes, which leaves 192 bytes of the 41st in this read. The next poll
  // reads the other 1,808 bytes, finishing that line and nine more.
  EXPECT_EQ(poll(*s).size(), 40u);
  EXPECT_EQ(poll(*s).size(), 10u);
  EXPECT_TRUE(poll(*s).empty());
}

TEST_F(LogSource, RotationsStartAgainFromTheBeginning) {
  auto s = open();
  ASSERT_TRUE(s);
  write(kWarn + "\n");
  EXPECT_EQ(poll(*s), (std::vector<Record>{event(1, 1)}));

  // Truncated and refilled.
  write(kWarn + "\n", std::ios::trunc);
  // The source had read 134 bytes, the 28 of the old line and 106 of the event, and now finds a
  // file of 106. The generation goes up with the rotation, while the sequence runs on across it.
  EXPECT_EQ(poll(*s), (std::vector<Record>{rotation(2, 2), event(2, 3)}));

  // Rewritten to the same length with a new modification time.
  const auto size = fs::file_size(path_);
  write(std::string(size - 1, ' ') + "\n", std::ios::in | std::ios::out);
  // Leaves the access time alone and sets a modification time far from the present, so the change
  // shows even where file timestamps are coarse. With the length unchanged, the size alone could
  // not reveal the rewrite.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  ASSERT_EQ(fs::file_size(path_), size);
  EXPECT_EQ(poll(*s), (std::vector<Record>{rotation(3, 4), discard(3, 5)}));

  // Moved away and replaced by a new file.
  fs::rename(path_, dir_ / "old.log");
  write(kWarn + "\n");
  EXPECT_EQ(poll(*s), (std::vector<Record>{rotation(4, 6), event(4, 7)}));

  // Deleted, then back.
  fs::remove(path_);
  // A missing file is an error but not a final one: polling works again once the path is back. The
  // two failed polls use up no sequence number and no generation, as the rotation below is 8 in
  // generation 5.
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrSourceUnavailable);
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrSourceUnavailable);
  write(kWarn + "\n");
  EXPECT_EQ(poll(*s), (std::vector<Record>{rotation(5, 8), event(5, 9)}));
}

TEST_F(LogSource, LinksAndFifosAreNeverFollowed) {
  auto s = open();
  ASSERT_TRUE(s);
  const fs::path target = dir_ / "target.log";
  { std::ofstream(target) << kWarn << "\n"; }
  fs::remove(path_);
  fs::create_symlink(target, path_);
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrSourceInvalid);
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrSourceInvalid);
  EXPECT_EQ(code_of(new_source_with_options(&catalog_, 1, {})), kErrSourceInvalid);

  fs::remove(path_);
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of returning an error.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrSourceInvalid);
  EXPECT_EQ(code_of(new_source_with_options(&catalog_, 1, {})), kErrSourceInvalid);
  fs::remove(path_);
  EXPECT_EQ(code_of(new_source_with_options(&catalog_, 1, {})), kErrSourceUnavailable);
  // A number the catalog does not list is invalid, whereas a listed file that is missing, as just
  // above, is unavailable.
  EXPECT_EQ(code_of(new_source_with_options(&catalog_, 2, {})), kErrSourceInvalid);
  EXPECT_EQ(code_of(new_source_with_options(nullptr, 1, {})), kErrCatalogInvalid);
}

TEST_F(LogSource, TheRecordCapAndCancellationAreFinal) {
  auto s = open({.maximum_event_count = 3});
  ASSERT_TRUE(s);
  write(kWarn + "\n" + kWarn + "\n" + kWarn + "\n" + kWarn + "\n");
  // Four lines against a cap of three fail the whole poll, so the three records that would have
  // fitted are not returned either. The second poll repeats the error although nothing was
  // appended.
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrLimitExceeded);
  EXPECT_EQ(code_of(s->poll(cadrem::Context::background())), kErrLimitExceeded);

  auto t = open();
  ASSERT_TRUE(t);
  auto [ctx, cancel] = cadrem::Context::with_cancel(cadrem::Context::background());
  cancel();
  EXPECT_EQ(code_of(t->poll(ctx)), kErrCanceled);
  // A live context does not revive the source: one poll with a cancelled context ends it for good.
  EXPECT_EQ(code_of(t->poll(cadrem::Context::background())), kErrCanceled);
}

TEST_F(LogSource, OptionsAndTheirDescriptor) {
  auto s = open({.minimum_event_interval = 50'000'001ns});
  ASSERT_TRUE(s);
  // A fraction of a millisecond rounds up, so 50,000,001 ns becomes 51 ms and the interval is
  // never shorter than the one asked for.
  EXPECT_EQ(s->descriptor().minimum_event_interval_ms, 51u);
  // The source is destroyed at the end of this statement, but the descriptor is returned by value
  // and stays usable.
  auto d = open()->descriptor();
  EXPECT_EQ(d.tail_id.size(), 16u);
  EXPECT_NE(d.tail_id, Bytes(16));
  EXPECT_EQ(d.tail_generation, 1u);
  EXPECT_EQ(d.producer_direction, 1u);
  EXPECT_EQ(d.minimum_event_interval_ms, 50u);
  EXPECT_EQ(d.maximum_event_count, 256u);
  EXPECT_EQ(d.maximum_total_sealed_bytes, 65'536u);
  // Each entry breaks a single bound: an interval under 50 ms, a negative one, an unknown
  // direction, and one more than the largest event count and byte total. For those last two the
  // defaults are already the maximum.
  for (const SourceOptions& o :
       {SourceOptions{.minimum_event_interval = 49ms},
        SourceOptions{.minimum_event_interval = -1ms}, SourceOptions{.producer_direction = 3},
        SourceOptions{.maximum_event_count = 257},
        SourceOptions{.maximum_total_sealed_bytes = 65'537}}) {
    EXPECT_EQ(code_of(new_source_with_options(&catalog_, 1, o)), kErrDescriptorInvalid);
  }
}

// Adds a root and a hand-driven clock to the log fixture, so intervals pass only when a test
// advances them. The clock is a member and thus outlives the adapters that refer to it.
class LogAdapter : public LogSource {
 protected:
  const Bytes root_ = Bytes(64, 7);
  ManualClock clock_;

  // Copies the tail's fields from the descriptor, since an adapter is refused when the two
  // disagree. The narrowing of the tail generation loses nothing here, as the tests use the
  // default of 1.
  ReceiverContext state(const SourceDescriptor& d) {
    return ReceiverContext{.context = {.generation = 1,
                                       .grant_id = Bytes(16, 1),
                                       .lane_id = Bytes(16, 2),
                                       .direction = d.producer_direction,
                                       .tail_id = d.tail_id,
                                       .tail_generation = uint32_t(d.tail_generation),
                                       .source_identifier = d.source_id,
                                       .field_set = d.field_set,
                                       .minimum_interval_ms = d.minimum_event_interval_ms,
                                       .maximum_events = d.maximum_event_count,
                                       .maximum_sealed_bytes = d.maximum_total_sealed_bytes,
                                       .source_generation = 1},
                           .producer_direction = d.producer_direction};
  }
  std::unique_ptr<Adapter> adapter() {
    auto s = open();
    if (!s) return nullptr;
    // Must come before the source is moved into the adapter, after which the pointer is null.
    const auto st = state(s->descriptor());
    auto a = new_adapter(std::move(s), root_, st, clock_);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? std::move(*a) : nullptr;
  }
};

TEST_F(LogAdapter, OneFramePerIntervalAndAtMost32RecordsAPoll) {
  auto a = adapter();
  ASSERT_TRUE(a);
  // An empty result does not start an interval: the first frame in the loop below comes without
  // the clock moving.
  auto none = a->collect_and_seal(cadrem::Context::background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string lines;
  for (int i = 0; i < 32; ++i) lines += kWarn + "\n";
  write(lines);
  int frames = 0;
  for (int i = 0; i < 32; ++i) {
    auto f = a->collect_and_seal(cadrem::Context::background());
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(*f) << i;
    ++frames;
    // The record held back here is not lost, as the count of 32 frames for 32 lines shows.
    auto early = a->collect_and_seal(cadrem::Context::background());  // within the interval
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    clock_.advance(50ms);
  }
  EXPECT_EQ(frames, 32);
  lines += kWarn + "\n";
  write(lines);  // 33 more
  // 33 lines are 3,498 bytes and fit in one read, but they make one record more than the 32 that
  // may wait. The error also closes the adapter, so the next call reports it closed, and closing
  // it again still succeeds.
  EXPECT_EQ(code_of(a->collect_and_seal(cadrem::Context::background())), kErrAdapterPressure);
  EXPECT_EQ(code_of(a->collect_and_seal(cadrem::Context::background())), kErrClosed);
  EXPECT_TRUE(a->close());
}

TEST_F(LogAdapter, TheContextMustDescribeTheSourcesTail) {
  auto s = open();
  ASSERT_TRUE(s);
  auto st = state(s->descriptor());
  // A difference of a single byte in one limit is enough for a refusal.
  st.context.maximum_sealed_bytes -= 1;
  EXPECT_EQ(code_of(new_adapter(std::move(s), root_, st, clock_)), kErrAdapterContextMismatch);
  // The context is still the wrong one, so this also shows that a null source is reported ahead of
  // a mismatch.
  EXPECT_EQ(code_of(new_adapter(nullptr, root_, st, clock_)), kErrSourceInvalid);
}

}  // namespace
}  // namespace cadrem::logtail
