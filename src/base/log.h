#pragma once
// The process-wide log printer. Background loops, route notes and start-up messages print through
// it. It has no lock of its own: the writer is replaced only while the program sets itself up,
// before any background task exists, and each message goes out in a single write.

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lc::log {

// Where log lines go. Write is called with one whole message.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view message) = 0;
};

// A writer over a C stream; the stream is flushed after every message.
class StreamWriter : public Writer {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  void Write(std::string_view message) override;

 private:
  std::FILE* stream_;
};

// Replaces the writer (standard output at start). The caller keeps the writer alive.
void SetOutput(Writer* writer);
// Writes one message as is, except what would act on a terminal rather than print (an escape
// character, a carriage return, a byte that is not UTF-8), which is written escaped ("\x1b").
void Write(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace lc::log
