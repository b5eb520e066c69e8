#include "base/log.h"

namespace lc::log {
namespace {

StreamWriter stdoutWriter(stdout);
Writer* current = &stdoutWriter;

}  // namespace

void StreamWriter::Write(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stream_);
  std::fflush(stream_);
}

void SetOutput(Writer* writer) { current = writer != nullptr ? writer : &stdoutWriter; }

void Write(std::string_view message) { current->Write(message); }

}  // namespace lc::log
