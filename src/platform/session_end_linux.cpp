#include "platform/session_end.h"

namespace lc::platform {

// Nothing to watch: SIGHUP and SIGTERM bring the end of the session (session_end.h).
struct SessionEndWatch::Impl {};

std::unique_ptr<SessionEndWatch> SessionEndWatch::Start(std::function<void()>, std::string) {
  return std::unique_ptr<SessionEndWatch>(new SessionEndWatch(std::make_shared<Impl>()));
}

SessionEndWatch::SessionEndWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionEndWatch::~SessionEndWatch() = default;

bool SessionEndWatch::Active() const { return false; }
bool SessionEndWatch::Ended() const { return false; }

}  // namespace lc::platform
