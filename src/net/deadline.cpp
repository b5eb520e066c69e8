#include "net/deadline.h"

namespace lc::net {

void Deadline::State::fire(Why w) {
  if (target == nullptr || why != Why::None) return;
  why = w;
  cancel(target);
}

void Deadline::Stop::operator()() const {
  std::shared_ptr<State> s = st.lock();
  if (!s) return;
  // The timer's executor is the target's.
  asio::post(s->timer.get_executor(), [weak = st] {
    if (auto s = weak.lock()) s->fire(Why::Stopped);
  });
}

Deadline::Why Deadline::Disarm() {
  if (st_->target != nullptr) {
    st_->target = nullptr;
    st_->timer.cancel();
  }
  return st_->why;
}

}  // namespace lc::net
