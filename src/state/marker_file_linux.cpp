#include "state/marker_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace lc::state {

Error CreateMarkerFile(const std::filesystem::path& path) {
  std::string name = path.string();
  // The ctl folder is writable by every user: whatever another user left at the name is not
  // followed (a link) or waited on (a pipe without a reader fails at once).
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) return LastOsError("open " + name);
  // 0666 despite the umask, so that the routing process can delete it whoever runs it. A marker
  // another user created keeps its mode, which this user may not change.
  (void)::fchmod(fd.get(), 0666);
  return Error{};
}

bool DeleteMarkerFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace lc::state
