// Where a user's sessions keep their objects, and the checks that keep them the user's own.
#pragma once

#include <string>

// The user's directory for sessions: $XDG_RUNTIME_DIR/tambres2 when that is the user's own,
// else /tmp/tambres2-<uid>. With create, it is made with mode 0700 when missing. Empty, with the
// system's reason in *why, when it exists but is not a directory of the user's own with mode 0700
// (a symbolic link, another owner, wider rights).
std::string session_user_dir(bool create, std::string* why = nullptr);

// True when path is a real directory (no symbolic link) owned by this user with mode 0700.
bool is_private_dir(const std::string& path);

// The session this process runs in: the directory named by TAMBRES2_SESSION, when it is a private
// directory of this user's inside the user's session directory; else empty (no session).
std::string session_from_environment();
