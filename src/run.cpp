#include "run.hpp"

namespace tw {

Result<void> run_tarnwick() { return fail("the interface is not available in this build"); }

}  // namespace tw
