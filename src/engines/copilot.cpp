// The Copilot adapter factory.
#include "engines/copilot.hpp"

namespace zn {

std::shared_ptr<CopilotAdapter> make_copilot_adapter() {
  // No Copilot transport yet: a Copilot chat client stays unconfigured.
  return nullptr;
}

}  // namespace zn
