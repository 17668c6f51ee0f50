// Network conditions a test makes in namespaces of its own (root, as in CI).
#pragma once
#include <string>

namespace tw::test {

// Moves this process into a network and mount namespace of its own, with
// only loopback up and /etc/resolv.conf naming a name server on 127.0.0.1
// that takes every question and answers none: a name lookup stalls for as
// long as the resolver's own time-outs. Call before any thread starts. An
// empty text on success, else why it could not (the test then skips).
std::string enter_network_with_a_silent_name_server();

}  // namespace tw::test
