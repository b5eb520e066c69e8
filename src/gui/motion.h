#pragma once
// The window's animations, by text key: eased rates, timed transitions, appearing content, the
// busy pulse and fading. They keep their state in the toolkit's context from frame to frame, set
// it moving while they change (so the next frame comes at once), and honour reduced motion.

#include <string_view>

#include "uikit/ui.h"

namespace lc::gui {

// A pair of rates (bytes per second) eased towards their targets.
struct Anim {
  float down = 0, up = 0;
};

// The eased pair for the key: each frame it moves (target - value) * (1 - e^(-7 dt)), and takes the
// targets once both are within 40 bytes per second of them. It starts from 0.
Anim Ease(uikit::Ui& ui, std::string_view key, float down, float up);
// A transition for the key towards target over duration seconds, easing out (cubic); on first use
// it stands at the target.
float Motion(uikit::Ui& ui, std::string_view key, float duration, float target);
// A transition for the key from 0 to 1 over duration seconds, started the first time the key is
// used.
float Appear(uikit::Ui& ui, std::string_view key, float duration);
// Forgets the key's transition, so that its Appear runs again.
void Restart(uikit::Ui& ui, std::string_view key);
// 0.5 + 0.5 sin(2 pi t / 1.2 s), or 1 while motion is reduced.
float Pulse(uikit::Ui& ui);

// Content drawn while it lives with an opacity and shifted down by offset (dp); plain when fully
// opaque and not shifted.
class Fade {
 public:
  Fade(uikit::Ui& ui, float opacity, float offset);
  ~Fade();
  Fade(const Fade&) = delete;
  Fade& operator=(const Fade&) = delete;

 private:
  uikit::Canvas* canvas_ = nullptr;  // set while a group is pushed
};

}  // namespace lc::gui
