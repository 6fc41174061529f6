// The scratch directory of a test, a private /tmp, and the files a test sets there.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/e2e/harness_io.h"

namespace e2e {

ScratchDir::ScratchDir() {
    char tmpl[] = "/tmp/tamburo-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("mkdtemp");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
}

bool private_tmpfs(const std::string& where, const std::string& options, std::string* why) {
    auto failed = [why](const std::string& what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount, a user namespace gives it, the user's own ids kept.
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare");
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
        if (::getuid() != uid) return failed("uid_map");
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount --make-rprivate /");
    // The programs under test stay where they are, though a build under `where` (a checkout in
    // /tmp) would be covered: held by a descriptor now, bound into the new file system after.
    const std::string bin = bin_dir();
    int kept = -1;
    if (bin.compare(0, where.size() + 1, where + "/") == 0) {
        kept = ::open(bin.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (kept < 0) return failed(bin);
    }
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return failed("mount " + where);
    if (kept >= 0) {
        std::error_code ec;
        std::filesystem::create_directories(bin, ec);
        std::string source = "/proc/self/fd/" + std::to_string(kept);
        bool bound = ::mount(source.c_str(), bin.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        ::close(kept);
        if (!bound) return failed("mount --bind " + bin);
    }
    return true;
}

std::filesystem::path session_place(const ScratchDir& work) {
    std::filesystem::path runtime = work.path() / "run";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    work.write("shrc", "if [ -n \"$TAMBRES2_SESSION\" ]; then PS1='inner$ '; else PS1='outer$ '; fi\n");
    return runtime;
}

std::vector<std::string> record_events(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : "?" + line);
    return lines;
}

}  // namespace e2e
