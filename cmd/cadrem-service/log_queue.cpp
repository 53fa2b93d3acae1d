#include "log_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace cadrem::service {

LogQueue::LogQueue(Sink sink, size_t max_bytes) : sink_(std::move(sink)), max_bytes_(max_bytes) {
  thread_.spawn([this] { run(); });
}

LogQueue::~LogQueue() { stop(); }

void LogQueue::push(std::string line) {
  {
    std::lock_guard lock(m_);
    if (stopping_ || bytes_ + line.size() > max_bytes_) {
      ++dropped_;
      ++unreported_;
      return;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
}

uint64_t LogQueue::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

void LogQueue::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();  // again a no-op; never the sink's own thread
}

void LogQueue::run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || !lines_.empty() || unreported_ != 0; });
      if (!lines_.empty()) {
        line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.size();
      } else if (unreported_ != 0) {
        // Said after the lines that were queued when the first one was dropped.
        line = "log: " + std::to_string(unreported_) + " lines dropped";
        unreported_ = 0;
      } else {
        return;  // stopping, nothing left
      }
    }
    try {
      if (sink_) {
        sink_(line);
      } else {
        write_stderr(line);
      }
    } catch (...) {
      // A sink that throws loses its line, not the service.
    }
  }
}

void LogQueue::write_stderr(const std::string& line) {
  const std::string text = "cadrem-service: " + line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // Waits in short steps, and not at all once stopping, so that stop() is not held up by a
    // reader that never comes back.
    bool stopping = false;
    {
      std::lock_guard lock(m_);
      stopping = stopping_;
    }
    pollfd p{.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0};
    int r = ::poll(&p, 1, stopping ? 0 : 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (r == 0) {
      if (stopping) return;
      continue;
    }
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace cadrem::service
