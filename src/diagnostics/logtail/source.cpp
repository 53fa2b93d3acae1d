/*
 * Follows a diagnostic log file as it grows, turns each finished line into a coded record and
 * seals the records into frames one by one. Source starts at the current end of the file; each
 * poll looks for truncation or replacement, then passes appended bytes through consume_locked,
 * finish_line_locked and emit_locked. Adapter queues the records of a poll, checks their sequence
 * and generation and hands the front one to the Sender. Each class has its own mutex, which its
 * _locked methods expect to be held. A Source can recover from an unavailable file, but not from
 * an abort; an Adapter closes on its first refusal.
 */
#include "diagnostics/logtail/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "core/ignore.h"
#include "core/json.h"
#include "core/random.h"
#include "core/utf8.h"

namespace cadrem::logtail {
namespace {

constexpr std::string_view kSchema = "cadrem.diagnostic.safe-event/v1";

// The code is the name's position counted from 1, so "WARN" in {"INFO", "WARN", "ERROR"} gives 2.
// The order of the lists passed in therefore fixes the numbers that are sent, and a new name may
// only go at the end. Matching is exact, including case.
std::optional<uint8_t> code_of(std::string_view value,
                               std::initializer_list<std::string_view> names) {
  uint8_t n = 1;
  for (std::string_view name : names) {
    if (value == name) return n;
    ++n;
  }
  return std::nullopt;
}

// After lstat this also rules out a symbolic link, which reports its own type; after fstat it only
// tells that the open file is regular.
bool regular_non_link(const struct stat& st) { return S_ISREG(st.st_mode); }

std::unexpected<Error> record_invalid() { return fail(kErrRecordInvalid); }

}  // namespace

// Every fault gives the same code. An id of 16 zero bytes counts as unset and is refused.
Status SourceDescriptor::validate() const {
  const bool valid = tail_id.size() == 16 &&
                     std::any_of(tail_id.begin(), tail_id.end(), [](uint8_t b) { return b; }) &&
                     tail_generation != 0 && (producer_direction == 1 || producer_direction == 2) &&
                     source_id == kSourceIdentifier && field_set == kFieldSet &&
                     minimum_event_interval_ms >= kMinIntervalMs && maximum_event_count >= 1 &&
                     maximum_event_count <= kMaxEvents && maximum_total_sealed_bytes >= 1 &&
                     maximum_total_sealed_bytes <= kMaxSealedBytes;
  if (!valid) return fail(kErrDescriptorInvalid);
  return ok();
}

// {"schema":..., "severity":..., "component":..., "event":...}, each once, in any order, each a
// string; nothing after the object but white space.
Result<SafeEvent> parse_safe_event(ByteView line) {
  if (line.empty() || !utf8_valid(as_chars(line))) return record_invalid();
  SafeEvent out;
  // Holds the names met so far. Duplicates and unknown names are both refused in the loop, so a
  // size of 4 at the end means exactly the four expected names.
  std::set<std::string> seen;
  bool schema_ok = false;
  auto parsed = json::decode_strict(line, [&](json::Reader& r) -> Status {
    CADREM_TRY(r.begin_object());
    for (;;) {
      CADREM_ASSIGN(std::optional<std::string> name, r.next_key());
      if (!name) break;
      if (!seen.insert(*name).second) return record_invalid();
      CADREM_ASSIGN(json::Type type, r.peek());
      if (type != json::Type::kString) return record_invalid();
      SecretBytes value;
      CADREM_TRY(r.string_secret(value));
      // A view into value, valid only for this turn of the loop; what outlives it is the numeric
      // code.
      const std::string_view v = value.chars();
      // Stays empty for an unknown key as well as for an unknown value, so the one check at the
      // end of the loop refuses both.
      std::optional<uint8_t> code;
      if (*name == "schema") {
        schema_ok = v == kSchema;
        if (!schema_ok) return record_invalid();
        continue;
      } else if (*name == "severity") {
        code = code_of(v, {"INFO", "WARN", "ERROR"});
        if (code) out.severity = *code;
      } else if (*name == "component") {
        code = code_of(v, {"SESSION", "TRANSPORT", "PROTOCOL", "DIAGNOSTIC", "SERVICE"});
        if (code) out.component = *code;
      } else if (*name == "event") {
        code = code_of(v, {"STARTED", "STOPPED", "CONNECTED", "DISCONNECTED", "RESTARTED",
                           "DEGRADED", "RECOVERED", "UNAVAILABLE"});
        if (code) out.event = *code;
      }
      if (!code) return record_invalid();
    }
    return ok();
  });
  if (!parsed || seen.size() != 4 || !schema_ok) return record_invalid();
  return out;
}

// ---- the source ----

Source::Source(std::string path, SourceDescriptor d, int fd, FileInfo info)
    : path_(std::move(path)), descriptor_(std::move(d)), fd_(fd), info_(info), offset_(info.size) {
  // The offset starts at the file's size, so lines already in the log are not sent. consume_locked
  // keeps at most kMaxLineBytes here, so the buffer need not grow.
  partial_.reserve(kMaxLineBytes + 1);
}

Source::~Source() { ignore_result(close(), "a destructor has nobody to tell"); }

namespace {

// The descriptor passes to the caller, who must close it or give it to a Source; st is what fstat
// said of that same descriptor.
struct Opened {
  int fd;
  struct stat st;
};

// lstat, open without following a link and without blocking on a FIFO, fstat, lstat again: the
// path must name the same regular file throughout, so one swapped in between is refused.
Result<Opened> open_validated(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return fail(kErrSourceUnavailable);
  if (!regular_non_link(before)) return fail(kErrSourceInvalid);
  // If the path became a link after the first lstat, O_NOFOLLOW makes the open fail, and that is
  // reported as unavailable rather than invalid.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(kErrSourceUnavailable);
  struct stat handle {};
  struct stat after {};
  // The checks only note their reason, so the descriptor is closed in one place whichever of them
  // fails.
  std::string_view refused;
  if (::fstat(fd, &handle) != 0) {
    refused = kErrSourceUnavailable;
  } else if (!regular_non_link(handle)) {
    refused = kErrSourceInvalid;
  } else if (::lstat(path.c_str(), &after) != 0) {
    refused = kErrSourceUnavailable;
  } else if (!regular_non_link(after) || after.st_dev != handle.st_dev ||
             after.st_ino != handle.st_ino) {
    refused = kErrSourceInvalid;
  }
  if (!refused.empty()) {
    ::close(fd);
    return fail(refused);
  }
  return Opened{fd, handle};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<std::unique_ptr<Source>> new_source_with_options(const Catalog* catalog, uint32_t source_id,
                                                        SourceOptions o) {
  if (!catalog) return fail(kErrCatalogInvalid);
  auto path = catalog->path(source_id);
  if (!path) return fail(kErrSourceInvalid);
  // Zero or empty options mean "use the default". An id of nothing but zeros, whatever its length,
  // is replaced by 16 random bytes; any other id must be 16 bytes long or is refused below.
  if (o.tail_id.empty() ||
      std::none_of(o.tail_id.begin(), o.tail_id.end(), [](uint8_t b) { return b; })) {
    o.tail_id = Bytes(16);
    if (!random_fill(o.tail_id)) return fail(kErrTailIdentityFailure);
  }
  if (o.tail_generation == 0) o.tail_generation = 1;
  if (o.producer_direction == 0) o.producer_direction = 1;
  if (o.minimum_event_interval == std::chrono::nanoseconds::zero()) {
    o.minimum_event_interval = std::chrono::milliseconds(kMinIntervalMs);
  }
  if (o.maximum_event_count == 0) o.maximum_event_count = kMaxEvents;
  if (o.maximum_total_sealed_bytes == 0) o.maximum_total_sealed_bytes = kMaxSealedBytes;
  const int64_t ns = o.minimum_event_interval.count();
  // Rounds up to whole milliseconds, so the interval is not shorter than asked: 50,000,001 ns
  // becomes 51 ms. A negative interval becomes -1 and fails the range check.
  const int64_t ms = ns < 0 ? -1 : ns / 1'000'000 + (ns % 1'000'000 != 0);
  if (o.tail_id.size() != 16 || (o.producer_direction != 1 && o.producer_direction != 2) ||
      ms < kMinIntervalMs || ms > std::numeric_limits<uint32_t>::max() ||
      o.maximum_event_count > kMaxEvents || o.maximum_total_sealed_bytes > kMaxSealedBytes) {
    return fail(kErrDescriptorInvalid);
  }
  CADREM_ASSIGN(Opened f, open_validated(*path));
  SourceDescriptor d{.tail_id = o.tail_id,
                     .tail_generation = o.tail_generation,
                     .producer_direction = o.producer_direction,
                     .source_id = source_id,
                     .field_set = kFieldSet,
                     .minimum_event_interval_ms = uint32_t(ms),
                     .maximum_event_count = o.maximum_event_count,
                     .maximum_total_sealed_bytes = o.maximum_total_sealed_bytes};
  // This also checks the source id, which the option checks above do not. No Source owns the
  // descriptor yet, so it has to be closed by hand.
  if (!d.validate()) {
    ::close(f.fd);
    return fail(kErrDescriptorInvalid);
  }
  const Source::FileInfo info{f.st.st_dev, f.st.st_ino, f.st.st_size, f.st.st_mtim};
  return std::unique_ptr<Source>(new Source(*path, std::move(d), f.fd, info));
}

SourceDescriptor Source::descriptor() const {
  std::lock_guard lock(mu_);
  return descriptor_;
}

// Empty when no file is open or fstat fails; callers then treat the size as 0 or skip the time
// comparison.
std::optional<Source::FileInfo> Source::handle_info_locked() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return FileInfo{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

Result<std::vector<Record>> Source::poll(const cadrem::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  // These errors are final: once set, every later poll returns them again without touching the
  // file.
  if (cleanup_err_) return std::unexpected(*cleanup_err_);
  if (aborted_) return std::unexpected(*aborted_);
  if (ctx.done()) {
    // Cancellation ends the source for good; it does not merely interrupt this call.
    abort_locked(kErrCanceled);
    return fail(kErrCanceled);
  }
  std::vector<Record> out;
  // An earlier poll lost the file. Reattaching raises the generation, and the rotation record has
  // to come before any record of the new file.
  if (fd_ < 0) {
    CADREM_ASSIGN(const bool rotated, attach_replacement_locked());
    if (rotated) CADREM_TRY(emit_locked(out, kRecordRotation, {}));
  }
  struct stat path_st {};
  if (::lstat(path_.c_str(), &path_st) != 0) {
    // Closes the file but leaves the source usable: the next poll tries to attach whatever the
    // path names by then.
    mark_unavailable_locked();
    return fail(kErrSourceUnavailable);
  }
  if (!regular_non_link(path_st)) {
    mark_unavailable_locked();
    return fail(kErrSourceInvalid);
  }
  struct stat handle_st {};
  if (::fstat(fd_, &handle_st) != 0) {
    mark_unavailable_locked();
    return fail(kErrSourceUnavailable);
  }
  if (!regular_non_link(handle_st)) {
    mark_unavailable_locked();
    return fail(kErrSourceInvalid);
  }
  // The size is fixed here, so bytes appended during this poll wait for the next one.
  off_t current_size = handle_st.st_size;
  if (path_st.st_dev == handle_st.st_dev && path_st.st_ino == handle_st.st_ino) {
    // Shorter than what was read, or rewritten to the same length: read again from the start.
    const bool truncated =
        handle_st.st_size < offset_ || path_st.st_size < offset_ ||
        (path_st.st_size == offset_ && info_ && !same_time(path_st.st_mtim, info_->mtime));
    // With 500 bytes read and the file now at 200, the first test holds. At the same size of 500,
    // a changed modification time decides.
    if (truncated) {
      reset_after_truncation_locked();
      CADREM_TRY(emit_locked(out, kRecordRotation, {}));
      // The reset has read the file's state anew; if that failed, 0 means nothing is read in this
      // poll.
      current_size = info_ ? info_->size : 0;
    }
  } else {
    CADREM_TRY(replace_locked(out));
    current_size = info_ ? info_->size : 0;
  }
  // One call reads at most kMaxReadBytes; a longer backlog is taken up by later polls, as offset_
  // moves on only by what was read.
  if (offset_ < current_size) CADREM_TRY(read_appended_locked(current_size - offset_, out));
  // If cancelled during the read, the records gathered are dropped and the error is returned
  // instead.
  if (ctx.done()) {
    abort_locked(kErrCanceled);
    return fail(kErrCanceled);
  }
  return out;
}

Status Source::read_appended_locked(off_t appended, std::vector<Record>& out) {
  if (appended <= 0 || fd_ < 0) return ok();
  SecretBytes buffer(kMaxReadBytes);
  const size_t want = std::min<size_t>(size_t(appended), kMaxReadBytes);
  ssize_t n;
  do {
    // pread takes its position from offset_, so the descriptor's own file position plays no part.
    // A read interrupted by a signal is repeated.
    n = ::pread(fd_, buffer.data(), want, offset_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    mark_unavailable_locked();
    return fail(kErrSourceUnavailable);
  }
  // The file shrank after its size was taken; offset_ stays, so the next poll can see the
  // truncation.
  if (n == 0) return ok();
  CADREM_TRY(consume_locked(buffer.view().first(size_t(n)), out));
  offset_ += n;
  // Taken after the read, so the next poll compares modification times with the state after this
  // read, not before it.
  info_ = handle_info_locked();
  return ok();
}

// Works byte by byte, so a line split over two reads simply continues in partial_. A line of
// exactly kMaxLineBytes is kept; one more byte before the newline turns it into a discard.
Status Source::consume_locked(ByteView data, std::vector<Record>& out) {
  for (uint8_t b : data) {
    if (discarding_) {
      if (b == '\n') {
        discarding_ = false;
        // The discard is recorded at the newline, so an overlong line gives one record however
        // many reads it spans.
        CADREM_TRY(emit_locked(out, kRecordDiscard, {}));
      }
    } else if (b == '\n') {
      CADREM_TRY(finish_line_locked(out));
    } else if (partial_.size() >= kMaxLineBytes) {
      partial_.clear();
      discarding_ = true;
    } else {
      partial_.push_back(b);
    }
  }
  return ok();
}

Status Source::finish_line_locked(std::vector<Record>& out) {
  // The buffer is emptied before parsing, so the next line starts afresh whatever happens to this
  // one.
  SecretBytes line = partial_.clone();
  partial_.clear();
  discarding_ = false;
  auto event = parse_safe_event(line.view());
  line.clear();
  // A line that does not parse is counted, not treated as an error. That includes an empty line,
  // which parse_safe_event refuses.
  if (!event) return emit_locked(out, kRecordDiscard, {});
  return emit_locked(out, kRecordEvent, *event);
}

Status Source::emit_locked(std::vector<Record>& out, uint8_t kind, const SafeEvent& c) {
  // Rotations and discards count towards the maximum too. With a maximum of 256, the 257th record
  // aborts the source.
  if (emitted_ >= descriptor_.maximum_event_count) {
    abort_locked(kErrLimitExceeded);
    return fail(kErrLimitExceeded);
  }
  sequence_ += 1;
  const bool valid = kind == kRecordEvent ? c.severity >= 1 && c.severity <= kMaxSeverity &&
                                                c.component >= 1 && c.component <= kMaxComponent &&
                                                c.event >= 1 && c.event <= kMaxEventCode
                                          : c.severity == 0 && c.component == 0 && c.event == 0;
  if (!valid) {
    abort_locked(kErrRecordInvalid);
    return fail(kErrRecordInvalid);
  }
  emitted_ += 1;
  // generation_ is read here, so a rotation must raise it before it is emitted; that way the
  // record carries the generation it opens.
  out.push_back(Record{kind, generation_, sequence_, c.severity, c.component, c.event});
  return ok();
}

Result<bool> Source::attach_replacement_locked() {
  if (cleanup_err_) return std::unexpected(*cleanup_err_);
  auto opened = open_validated(path_);
  if (!opened) {
    const bool invalid = opened.error().is(kErrSourceInvalid);
    mark_unavailable_locked();
    return fail(invalid ? kErrSourceInvalid : kErrSourceUnavailable);
  }
  // Saved before the flag is cleared below; it decides whether the generation rises and tells the
  // caller whether to emit a rotation.
  const bool rotated = awaiting_replacement_;
  fd_ = opened->fd;
  info_ = FileInfo{opened->st.st_dev, opened->st.st_ino, opened->st.st_size, opened->st.st_mtim};
  offset_ = 0;  // a replacement is read from its beginning
  clear_line_locked();
  awaiting_replacement_ = false;
  if (rotated) {
    // Wrapping to 0 would break the rule of rising by one, so the source aborts, which also closes
    // the file just attached.
    if (generation_ == std::numeric_limits<uint64_t>::max()) {
      abort_locked(kErrLimitExceeded);
      return fail(kErrLimitExceeded);
    }
    generation_ += 1;
  }
  return rotated;
}

Status Source::replace_locked(std::vector<Record>& out) {
  // Must come first: it closes the old file and sets awaiting_replacement_, without which
  // attaching would not raise the generation.
  mark_unavailable_locked();
  CADREM_TRY(attach_replacement_locked());
  return emit_locked(out, kRecordRotation, {});
}

// The open file is still the right one, so only the reading state starts over. The unfinished line
// is dropped, as its rest is gone. The caller emits the rotation.
void Source::reset_after_truncation_locked() {
  offset_ = 0;
  clear_line_locked();
  generation_ += 1;
  info_ = handle_info_locked();
}

// Clears the unfinished line too, so its start cannot be joined to bytes of the next file.
void Source::mark_unavailable_locked() {
  close_file_locked();
  clear_line_locked();
  awaiting_replacement_ = true;
}

// Unlike mark_unavailable_locked, this is final: the reason is kept and poll returns it from then
// on.
void Source::abort_locked(std::string_view reason) {
  close_file_locked();
  clear_line_locked();
  awaiting_replacement_ = false;
  aborted_ = Error(reason);
}

void Source::close_file_locked() {
  if (fd_ >= 0 && ::close(fd_) != 0) cleanup_err_ = Error(kErrCleanupFailed);
  // Cleared even when close failed: the number may already belong to another file, so closing it
  // again could hit the wrong one. The failure is kept in cleanup_err_.
  fd_ = -1;
  info_.reset();
  offset_ = 0;
}

void Source::clear_line_locked() {
  partial_.clear();
  discarding_ = false;
}

// May be called repeatedly; later calls close nothing more and return the same cleanup error, if
// there was one.
Status Source::close() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    closed_ = true;
    close_file_locked();
    clear_line_locked();
  }
  if (cleanup_err_) return std::unexpected(*cleanup_err_);
  return ok();
}

// ---- the adapter ----

Result<std::unique_ptr<Adapter>> new_adapter(std::unique_ptr<Source> source, ByteView root,
                                             const ReceiverContext& state,
                                             const SteadyClock& clock) {
  if (!source) return fail(kErrSourceInvalid);
  const SourceDescriptor d = source->descriptor();
  const Context& c = state.context;
  // The context goes into the frames while the descriptor governs the source, so both must state
  // the same tail, direction and limits. On a mismatch the source is destroyed on return, which
  // closes its file.
  const bool matches =
      d.tail_generation <= std::numeric_limits<uint32_t>::max() &&
      d.producer_direction == state.producer_direction && d.producer_direction == c.direction &&
      c.tail_generation == d.tail_generation && c.source_identifier == d.source_id &&
      c.field_set == d.field_set && c.minimum_interval_ms == d.minimum_event_interval_ms &&
      c.maximum_events == d.maximum_event_count &&
      c.maximum_sealed_bytes == d.maximum_total_sealed_bytes && c.tail_id.size() == 16 &&
      equal_bytes(c.tail_id, d.tail_id);
  if (!matches) return fail(kErrAdapterContextMismatch);
  CADREM_ASSIGN(auto sender, new_sender_with_clock_and_sequence(root, state, clock, 1));
  return std::unique_ptr<Adapter>(new Adapter(std::move(source), std::move(sender)));
}

// Gives at most one frame per call. An empty optional means there is nothing to send yet, while an
// error means the adapter has closed.
Result<std::optional<Bytes>> Adapter::collect_and_seal(const cadrem::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  auto refuse = [&](const Error& e) -> std::unexpected<Error> {
    close_locked();
    return std::unexpected(e);
  };
  // The file is polled only once the queue has drained, so records leave in the order in which
  // they were read.
  if (pending_.empty()) {
    auto records = source_->poll(ctx);
    if (!records) return refuse(records.error());
    if (records->size() > kMaxPendingRecords) return refuse(Error(kErrAdapterPressure));
    for (const Record& r : *records) {
      // A rotation must carry the next generation, and other kinds the current one. From
      // generation 1, the run event 1, rotation 2, event 2 passes; a rotation still at 1, or an
      // event at 2 before it, is refused.
      const uint64_t generation =
          r.kind == kRecordRotation ? source_generation_ + 1 : source_generation_;
      if (r.sequence != next_source_sequence_ || r.generation != generation) {
        return refuse(Error(kErrAdapterSequence));
      }
      source_generation_ = generation;
      next_source_sequence_ += 1;
      pending_.push_back(r);
    }
  }
  if (pending_.empty()) return std::optional<Bytes>();
  // Refers into the queue, so it must not be used after pop_front.
  const Record& r = pending_.front();
  UnsequencedEvent event;
  switch (r.kind) {
    case kRecordEvent:
      event = {.kind = kKindRecord,
               .severity = r.severity,
               .component = r.component,
               .event_code = r.event,
               .discarded_count = 0};
      break;
    case kRecordDiscard:
      event = {.kind = kKindDiscarded,
               .severity = 0,
               .component = 0,
               .event_code = 0,
               .discarded_count = 1};
      break;
    case kRecordRotation:
      event = {.kind = kKindRotation,
               .severity = 0,
               .component = 0,
               .event_code = 0,
               .discarded_count = 0};
      break;
    default:
      return refuse(Error(kErrRecordInvalid));
  }
  auto frame = sender_->seal(event);
  if (!frame) {
    // Too early is the one refusal that does not close. The record stays at the front and is tried
    // again on the next call, so it is neither lost nor overtaken.
    if (frame.error().is(kErrRateLimited)) return std::optional<Bytes>();
    return refuse(frame.error());
  }
  // Removed only once its frame exists.
  pending_.pop_front();
  return std::optional<Bytes>(std::move(*frame));
}

void Adapter::close_locked() {
  if (closed_) return;
  closed_ = true;
  pending_.clear();
  sender_->close();
  // Kept so that close() can still report a cleanup failure when a refusal has already closed the
  // adapter.
  cleanup_ = source_->close();
}

Status Adapter::close() {
  std::lock_guard lock(mu_);
  close_locked();
  return cleanup_;
}

}  // namespace cadrem::logtail
