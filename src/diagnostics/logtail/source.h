// The producing side of a log tail: a Source follows the one diagnostic log file of the catalog
// from the end it has when opened, never through a link, and turns each complete line into a
// coded record (an event, or a discard for any line that is not a safe event) and each
// truncation, rewrite or replacement into a rotation. No log text leaves it: a line is parsed in
// a private buffer that is wiped at once. An Adapter binds a Source to the stream's Sender and
// seals one record per call, so the Sender's interval paces the reading of the file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/logtail/catalog.h"
#include "diagnostics/logtail/logtail.h"

namespace cadrem::logtail {

inline constexpr std::string_view kErrSourceInvalid = "LOG_TAIL_SOURCE_INVALID";
inline constexpr std::string_view kErrDescriptorInvalid = "LOG_TAIL_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrRecordInvalid = "LOG_TAIL_RECORD_INVALID";
inline constexpr std::string_view kErrCanceled = "LOG_TAIL_CANCELED";
inline constexpr std::string_view kErrCleanupFailed = "LOG_TAIL_CLEANUP_FAILED";
inline constexpr std::string_view kErrClosed = "LOG_TAIL_CLOSED";
inline constexpr std::string_view kErrLimitExceeded = "LOG_TAIL_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrTailIdentityFailure = "LOG_TAIL_IDENTITY_UNAVAILABLE";
inline constexpr std::string_view kErrAdapterContextMismatch = "LOG_TAIL_ADAPTER_CONTEXT_MISMATCH";
inline constexpr std::string_view kErrAdapterSequence = "LOG_TAIL_ADAPTER_SEQUENCE_INVALID";
inline constexpr std::string_view kErrAdapterPressure = "LOG_TAIL_ADAPTER_PRESSURE_EXCEEDED";

inline constexpr size_t kMaxLineBytes = 511;
inline constexpr size_t kMaxReadBytes = 8192;
inline constexpr size_t kMaxPendingRecords = 32;

// The source's own numbering, not the event kinds of the frames.
inline constexpr uint8_t kRecordEvent = 1;
inline constexpr uint8_t kRecordDiscard = 2;
inline constexpr uint8_t kRecordRotation = 3;

// Zero fields ask for the defaults: a random tail identifier, generation 1, direction 1, 50 ms,
// 256 events, 65,536 bytes.
struct SourceOptions {
  Bytes tail_id{};
  uint64_t tail_generation = 0;
  uint32_t producer_direction = 0;
  std::chrono::nanoseconds minimum_event_interval{0};
  uint32_t maximum_event_count = 0;
  uint32_t maximum_total_sealed_bytes = 0;
};

struct SourceDescriptor {
  Bytes tail_id{};
  uint64_t tail_generation = 0;
  uint32_t producer_direction = 0;
  uint32_t source_id = 0;
  uint32_t field_set = 0;
  uint32_t minimum_event_interval_ms = 0;
  uint32_t maximum_event_count = 0;
  uint32_t maximum_total_sealed_bytes = 0;
  Status validate() const;
};

struct Record {
  uint8_t kind = 0;
  uint64_t generation = 0;  // of the file
  uint64_t sequence = 0;    // 1 for the source's first record
  uint8_t severity = 0;
  uint8_t component = 0;
  uint8_t event = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

struct SafeEvent {
  uint8_t severity = 0;
  uint8_t component = 0;
  uint8_t event = 0;
  friend bool operator==(const SafeEvent&, const SafeEvent&) = default;
};

// One line without its line feed; every failure is "LOG_TAIL_RECORD_INVALID".
Result<SafeEvent> parse_safe_event(ByteView line);

class Source {
 public:
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  SourceDescriptor descriptor() const;
  // What was appended since the last poll (one read of at most 8192 bytes), as records.
  Result<std::vector<Record>> poll(const cadrem::Context& ctx);
  // Once; every call gives the cleanup error, if closing the file failed.
  Status close();

 private:
  friend Result<std::unique_ptr<Source>> new_source_with_options(const Catalog*, uint32_t,
                                                                 SourceOptions);

 public:
  struct FileInfo {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
  };

 private:
  Source(std::string path, SourceDescriptor d, int fd, FileInfo info);

  Status emit_locked(std::vector<Record>& out, uint8_t kind, const SafeEvent& codes);
  Result<bool> attach_replacement_locked();
  Status replace_locked(std::vector<Record>& out);
  void reset_after_truncation_locked();
  void mark_unavailable_locked();
  void abort_locked(std::string_view reason);
  void close_file_locked();
  void clear_line_locked();
  Status read_appended_locked(off_t appended, std::vector<Record>& out);
  Status consume_locked(ByteView data, std::vector<Record>& out);
  Status finish_line_locked(std::vector<Record>& out);
  std::optional<FileInfo> handle_info_locked() const;

  mutable std::mutex mu_;
  const std::string path_;
  const SourceDescriptor descriptor_;
  int fd_ = -1;
  std::optional<FileInfo> info_;
  off_t offset_ = 0;
  uint64_t generation_ = 1;
  uint64_t sequence_ = 0;
  uint32_t emitted_ = 0;
  bool awaiting_replacement_ = false;
  SecretBytes partial_;
  bool discarding_ = false;
  bool closed_ = false;
  std::optional<Error> aborted_;
  std::optional<Error> cleanup_err_;
};

// Opens the catalog's file for `source_id` and follows it from its current end.
Result<std::unique_ptr<Source>> new_source_with_options(const Catalog* catalog, uint32_t source_id,
                                                        SourceOptions options);

class Adapter {
 public:
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // At most one sealed frame; none (and no error) when there is nothing to send now.
  Result<std::optional<Bytes>> collect_and_seal(const cadrem::Context& ctx);
  // Once, closing the Sender and the Source; every call gives the Source's cleanup error.
  Status close();

 private:
  friend Result<std::unique_ptr<Adapter>> new_adapter(std::unique_ptr<Source>, ByteView,
                                                      const ReceiverContext&, const SteadyClock&);
  Adapter(std::unique_ptr<Source> source, std::unique_ptr<Sender> sender)
      : source_(std::move(source)), sender_(std::move(sender)) {}
  void close_locked();

  std::mutex mu_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<Sender> sender_;
  std::deque<Record> pending_;
  uint64_t next_source_sequence_ = 1;
  uint64_t source_generation_ = 1;
  bool closed_ = false;
  Status cleanup_ = ok();
};

// `root` is the stream's 64-byte root and `state` its context, which must describe the source's
// tail. The Sender paces on `clock`, which outlives the adapter.
Result<std::unique_ptr<Adapter>> new_adapter(std::unique_ptr<Source> source, ByteView root,
                                             const ReceiverContext& state,
                                             const SteadyClock& clock);

}  // namespace cadrem::logtail
