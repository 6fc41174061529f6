// Session directories: made private, and trusted only when they still are.
#include "session/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "session/protocol.h"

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

std::string shared_tmp_dir() { return "/tmp/tambres2-" + std::to_string(getuid()); }

}  // namespace

std::string session_user_dir(std::string* why, bool* own) {
    *own = false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    bool in_runtime = usable_runtime_dir(runtime);
    std::string dir = in_runtime ? std::string(runtime) + "/tambres2" : shared_tmp_dir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = dir + ": " + std::strerror(errno);
        return {};
    }
    if (is_private_dir(dir)) return dir;
    if (in_runtime) {
        if (why) *why = dir + ": not a private directory of this user's";
        return {};
    }
    // Someone holds the shared name: it stays as it is, and this session goes elsewhere.
    std::string name = dir + ".XXXXXX";
    if (!mkdtemp(name.data())) {
        if (why) *why = name + ": " + std::strerror(errno);
        return {};
    }
    *own = true;
    return name;
}

std::string session_from_environment() {
    const char* named = std::getenv(session_env_name);
    if (!named || !*named) return {};
    std::string session = named;
    std::size_t slash = session.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == session.size()) return {};
    std::string parent = session.substr(0, slash);
    // Only a direct child of one of the user's own session directories counts: a name handed in
    // from elsewhere cannot point a run at another user's objects.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string shared = shared_tmp_dir();
    bool known = (usable_runtime_dir(runtime) && parent == std::string(runtime) + "/tambres2") || parent == shared ||
                 (parent.size() == shared.size() + 7 && parent.compare(0, shared.size() + 1, shared + ".") == 0 &&
                  parent.find('/', shared.size()) == std::string::npos);
    if (!known || !is_private_dir(parent)) return {};
    return is_private_dir(session) ? session : std::string{};
}
