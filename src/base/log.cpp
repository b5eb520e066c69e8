#include "base/log.h"

#include <string>

#include "base/text.h"

namespace lc::log {
namespace {

StreamWriter stdoutWriter(stdout);
Writer* current = &stdoutWriter;

// Whether a character would act on a terminal instead of printing: a control character other than
// the line break and tab the log's own lines use, or a byte that is not UTF-8.
bool acts(char32_t r) { return r == kInvalidRune || (r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7F && r < 0xA0); }

// message with what would act on a terminal escaped ("\x1b"): names inside log lines come from
// files and programs that outside hands may have named.
std::string defused(std::string_view message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    auto [r, width] = DecodeUtf8(message.substr(i));
    if (!acts(r)) {
      out.append(message.substr(i, width));
      i += width;
      continue;
    }
    if (r == kInvalidRune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[i]));
      i += 1;
      continue;
    }
    out += r < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(r))
                    : fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    i += width;
  }
  return out;
}

}  // namespace

void StreamWriter::Write(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stream_);
  std::fflush(stream_);
}

void SetOutput(Writer* writer) { current = writer != nullptr ? writer : &stdoutWriter; }

void Write(std::string_view message) {
  for (size_t i = 0; i < message.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F) {
      current->Write(defused(message));
      return;
    }
  }
  current->Write(message);
}

}  // namespace lc::log
