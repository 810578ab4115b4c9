// Running a program of the build as another user, who may not be able to
// reach the build tree: a clone in a home directory of mode 0700, or under
// `mktemp -d`, is closed to everyone else.
#pragma once

#include <string>

namespace kvtest {

// The first directory on the way to `path`, `path` itself included, that a
// user who is neither its owner nor in its group may not search; empty when
// there is none.
std::string closedDirectoryOnTheWay(const std::string& path);

// A copy of the program `binary` in the directory `dir`, which it opens to
// every user, the copy readable and runnable by every user, for a test that
// runs it as another user. The copy must need no library of the build tree,
// which that user could not reach either (ldd says; a test failure names
// such a library). Empty, with `why`, when another user could not reach
// `dir` itself: the test then skips, saying why.
std::string copyForAnotherUser(const std::string& binary, const std::string& dir, std::string& why);

}  // namespace kvtest
