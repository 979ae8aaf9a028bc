#pragma once
// A launch step that ends the invocation: the exit code and the text the entry prints before it
// ends (whole lines, line ends included; empty when the step has shown its own).
#include <string>

namespace dorv::launch_plan {

struct LaunchStop {
  int code = 1;
  std::string text;
  const std::string& message() const { return text; }
};

}  // namespace dorv::launch_plan
