// The service's log lines, handed to their sink on a thread of their own: a reader of the log
// that stalls (standard error on a pipe nobody drains) costs log lines, never service. What does
// not fit in the queue is counted and dropped, and the count is logged once there is room again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/task_group.h"

namespace cadrem::service {

class LogQueue {
 public:
  using Sink = std::function<void(const std::string&)>;

  // Lines go to `sink`; an empty sink writes "cadrem-service: <line>\n" to standard error.
  explicit LogQueue(Sink sink, size_t max_bytes = 256 * 1024);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Never blocks on the sink.
  void push(std::string line);
  // Hands on what is queued (to standard error only while it takes it at once) and joins the
  // thread. Idempotent.
  void stop();
  uint64_t dropped() const;

 private:
  void run();
  void write_stderr(const std::string& line);

  Sink sink_;
  const size_t max_bytes_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unreported_ = 0;
  bool stopping_ = false;
  TaskGroup thread_;
};

}  // namespace cadrem::service
