#pragma once
// Programs as their executable paths name them.

#include <string>
#include <string_view>

namespace lc {

// The application bundle that contains an executable: the path with forward slashes up to and
// including the first ".app" (any case) that a separator follows; empty when there is none.
// D:\Tools\Viewer.app\bin\viewer.exe gives D:/Tools/Viewer.app.
[[nodiscard]] std::string Bundle(std::string_view exe);

}  // namespace lc
