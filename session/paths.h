// Where a user's sessions keep their objects, and the checks that keep them the user's own.
#pragma once

#include <string>

// The directory a new session's objects go in. $XDG_RUNTIME_DIR/tambres2 when that is the
// user's own, else /tmp/tambres2-<uid>: made with mode 0700 when missing, and shared by the user's
// sessions. Where /tmp/tambres2-<uid> is something else (a symbolic link, another owner's, wider
// rights), the session gets a directory of its own beside it, /tmp/tambres2-<uid>.XXXXXX, made
// under a name nobody could take beforehand, and *own is set: it goes with the session. Empty,
// with the reason in *why, when no directory can be had.
std::string session_user_dir(std::string* why, bool* own);

// True when path is a real directory (no symbolic link) owned by this user with mode 0700.
bool is_private_dir(const std::string& path);

// The session this process runs in: the directory named by TAMBRES2_SESSION, when it is a private
// directory of this user's inside one of the user's session directories; else empty (no session).
std::string session_from_environment();
