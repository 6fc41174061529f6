// The toolkit's services in a session host: the session's PC memory, its host's allocator over
// the control socket, and keep as a resident copy in a process of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pc/memory.h"
#include "platform/resident_toolkit.h"
#include "session/memory_file.h"

// How this program starts a session host where none runs, and stands guard over it afterwards;
// left empty, a run outside any session cannot install.
struct SessionHostHooks {
    int (*start_session_host)(std::string* error) = nullptr;
    void (*become_session_guardian)() = nullptr;  // does not return
    // Ends a session this process started and puts the terminal back, when the installation
    // it was started for fails.
    void (*stop_session_host)() = nullptr;
};

class PosixResidentServices : public ResidentServices {
public:
    explicit PosixResidentServices(SessionHostHooks hooks = {}) : hooks_(hooks) {}
    ~PosixResidentServices() override;

    // The memory of the session this process runs in, mapped on first use; nullptr outside a
    // session, or when the session's memory is not this user's own (the reason on stderr).
    PcMemory* memory() override;
    void lock_memory() override;
    void unlock_memory() override;
    // Starts a session host first when this run is in none.
    std::uint16_t allocate(std::uint16_t* psp, std::uint16_t* segment) override;
    std::uint16_t release(std::uint16_t psp) override;
    std::uint16_t program_paragraphs() override;
    // The copy goes on in a process of its own, detached from the terminal, waiting on its
    // registration. 8 when that process cannot be made; the registration is then given up, and
    // a session this run started is ended.
    std::uint16_t start_copy(IvHandler handler) override;
    // This process ends with status, or, when it started the session, starts the shell and
    // stays as the session's guardian.
    [[noreturn]] void keep(std::uint8_t status, std::uint16_t paragraphs, IvHandler handler) override;

private:
    void report(const std::string& why) const;
    // A session this run started, ended because the installation failed; then `why` is reported
    // on the terminal it gave back.
    void abandon_session(const std::string& why);

    SessionHostHooks hooks_;
    bool looked_ = false;
    std::string session_;
    std::unique_ptr<MappedPcMemory> mapped_;
    std::optional<PcMemoryLock> lock_;
    int registration_ = -1;
    bool started_session_ = false;
    bool copy_started_ = false;
};
