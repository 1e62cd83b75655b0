// flock on the simulated node, as the kernel applies it to a real one: a lock belongs to one open
// of the node (its open file description), conflicts with the locks of every other open, in this
// process or another, and goes when that open is closed.
//
// A simulated node's descriptor is a memfd of its own, so flock on it would conflict with
// nothing. Instead each node descriptor that asks for a lock gets a descriptor of its own on one
// shared lock file, and the real flock is applied to that: beside the state file
// ("<file>.node-lock", so that the processes sharing the board share its locks), or, for a board
// kept in this process only, a memfd reopened for each node descriptor.
#pragma once

namespace sim {

// flock(fd, operation) for the node descriptor `fd`: 0, or -1 with errno (EWOULDBLOCK when
// LOCK_NB finds the node locked; EIO, said on standard error, when the lock file cannot be used).
int lock_node(int fd, int operation);

// The node descriptor `fd` is being closed: its lock, if any, goes with it. Takes no lock (close
// may run inside a request, from a sanitizer's report).
void node_lock_closed(int fd);

}  // namespace sim
