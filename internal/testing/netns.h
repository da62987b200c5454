// Test support: moving the calling process into network namespaces of its
// own, so tests that open sockets can never reach another host.
#ifndef VELNOR_INTERNAL_TESTING_NETNS_H_
#define VELNOR_INTERNAL_TESTING_NETNS_H_

#include <string>

namespace testing_support {

// Address put on the loopback device of a test's namespace as the hub's
// private address.
inline constexpr const char* kHubAddress = "10.20.0.5";

// Unshares the network namespace, brings loopback up and adds kHubAddress/32 to
// it. Aborts the process when any step fails: a test that could not isolate
// itself must not run.
void EnterPrivateNetwork();

// Creates the veth pair `name` <-> `peer`, both down, in the calling
// process's network namespace; call it only after EnterPrivateNetwork (or in
// a namespace the test made itself). Aborts the process when it fails.
void AddVethPair(const char* name, const char* peer);

// Deletes the link `name` (a veth takes its peer along); a link that does
// not exist is no error.
void DeleteLink(const char* name);

}  // namespace testing_support

#endif  // VELNOR_INTERNAL_TESTING_NETNS_H_
