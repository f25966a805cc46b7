#include "command_bodies.hpp"

namespace ostrel {

CommandBodies make_command_bodies() {
    CommandBodies bodies = CommandBodies::defaults();
    // Each subsystem installs its bodies here, e.g. `flasher::install(bodies);`.
    return bodies;
}

}  // namespace ostrel
