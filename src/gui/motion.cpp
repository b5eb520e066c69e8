#include "gui/motion.h"

namespace lc::gui {

namespace {
constexpr float EaseRate = 7;        // per second
constexpr float EaseSnap = 40;       // bytes per second
constexpr float PulsePeriod = 1.2f;  // seconds
}  // namespace

Anim Ease(uikit::Ui& ui, std::string_view key, float down, float up) {
  auto v = ui.Follow(uikit::MakeId(key), {down, up}, EaseRate, EaseSnap);
  return {v[0], v[1]};
}

float Motion(uikit::Ui& ui, std::string_view key, float duration, float target) {
  return ui.Tween(uikit::MakeId(key), duration, target);
}

float Appear(uikit::Ui& ui, std::string_view key, float duration) { return ui.Appear(uikit::MakeId(key), duration); }

void Restart(uikit::Ui& ui, std::string_view key) { ui.ForgetTween(uikit::MakeId(key)); }

float Pulse(uikit::Ui& ui) { return ui.Pulse(PulsePeriod); }

Fade::Fade(uikit::Ui& ui, float opacity, float offset) {
  if (opacity >= 0.999f && offset == 0) return;
  canvas_ = &ui.Draw();
  canvas_->PushGroup(opacity, {0, offset});
}

Fade::~Fade() {
  if (canvas_) canvas_->PopGroup();
}

}  // namespace lc::gui
