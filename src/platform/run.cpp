#include "platform/run.h"

#include "base/text.h"

namespace lc::platform {

Error RunError(std::string_view program, std::span<const std::string> args, const Error& cause,
               std::string_view output) {
  std::string line(program);
  line += ' ';
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  return WrapAs(line + ": " + cause.message + ": " + std::string(TrimSpace(output)), cause);
}

}  // namespace lc::platform
