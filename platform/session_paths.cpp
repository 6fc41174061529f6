// Session directories: made private, and trusted only when they still are.
#include "session_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "session_protocol.h"

bool is_private_dir(const std::string& path) {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

namespace {

bool usable_runtime_dir(const char* dir) {
    struct stat st {};
    return dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           access(dir, W_OK | X_OK) == 0;
}

}  // namespace

std::string session_user_dir(bool create, std::string* why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = usable_runtime_dir(runtime) ? std::string(runtime) + "/tambres2"
                                                  : "/tmp/tambres2-" + std::to_string(getuid());
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = dir + ": " + std::strerror(errno);
        return {};
    }
    if (!is_private_dir(dir)) {
        if (why) *why = dir + ": not a private directory of this user's";
        return {};
    }
    return dir;
}

std::string session_from_environment() {
    const char* named = std::getenv(session_env_name);
    if (!named || !*named) return {};
    std::string dir = session_user_dir(false);
    std::string session = named;
    // Only a direct child of the user's own directory counts: a name handed in from elsewhere
    // cannot point a run at another user's objects.
    if (dir.empty() || session.size() <= dir.size() + 1 || session.compare(0, dir.size() + 1, dir + "/") != 0 ||
        session.find('/', dir.size() + 1) != std::string::npos)
        return {};
    return is_private_dir(session) ? session : std::string{};
}
