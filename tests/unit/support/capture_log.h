#pragma once
// The process-wide log printer caught for one test: everything printed while it lives, from any
// thread.

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace lc::test {

class CaptureLog : public log::Writer {
 public:
  CaptureLog() { log::SetOutput(this); }
  ~CaptureLog() override { log::SetOutput(nullptr); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;
  void Write(std::string_view m) override {
    std::lock_guard lock(mu_);
    text_ += m;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace lc::test
