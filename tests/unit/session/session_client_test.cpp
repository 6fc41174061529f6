// A program's side of the session socket against a host played by the test: the ownership
// checks, the memory exchanges under the toolkit, and the resident copy's activation loop.
#include "session/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "pc/memory.h"
#include "session/activation.h"
#include "session/fd_passing.h"
#include "session/resident_services.h"

namespace {

namespace fs = std::filesystem;

// Binds the socket but does not listen: the caller does that, because the moment and the process
// of listen() decide which credentials a connecting peer sees. The path must not exist yet, or
// bind fails, and it must fit in sun_path, as a longer one is cut.
int listen_at(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    chmod(path.c_str(), 0600);
    return fd;
}

// A session directory as a host makes it: <XDG_RUNTIME_DIR>/tambres2/s1 with memory and socket.
class FakeSession : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("session_client_test." + std::to_string(getpid()));
        fs::create_directories(root / "tambres2" / "s1");
        // The modes are set explicitly because those given by create_directories depend on the
        // umask.
        for (const fs::path& p : {root, root / "tambres2", root / "tambres2" / "s1"}) chmod(p.c_str(), 0700);
        dir = (root / "tambres2" / "s1").string();
        // The environment is shared by the whole test process, so TearDown has to take both
        // variables out again.
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        setenv(session_env_name, dir.c_str(), 1);
        memory = MappedPcMemory::create(dir + "/memory");
        listener = listen_at(dir + "/control");
    }
    void TearDown() override {
        close(listener);
        unsetenv(session_env_name);
        unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(root);
    }
    fs::path root;
    std::string dir;
    std::unique_ptr<MappedPcMemory> memory;
    int listener = -1;
};

TEST_F(FakeSession, ConnectTrustsOnlyAPrivateSocketOfTheUsersOwn) {
    ASSERT_EQ(listen(listener, 4), 0);
    std::string why;
    // Nobody calls accept here: the kernel completes the connection from the backlog as soon as
    // the socket listens.
    int fd = session_connect(dir, &why);
    EXPECT_GE(fd, 0) << why;
    close(fd);

    chmod((dir + "/control").c_str(), 0666);
    EXPECT_LT(session_connect(dir, &why), 0);
    EXPECT_NE(why.find("private"), std::string::npos) << why;
    chmod((dir + "/control").c_str(), 0600);

    if (getuid() != 0) GTEST_SKIP() << "the answer of another user's process needs root to arrange";
    // The socket file is ours, but the process listening on it runs as another user: the
    // credentials of a SOCK_SEQPACKET peer are those of the listen() call.
    close(listener);
    // Closing a Unix socket leaves its file behind, and bind fails on a name that exists.
    unlink((dir + "/control").c_str());
    listener = listen_at(dir + "/control");
    // The child sends a byte only after its listen() has succeeded. Without the wait, the parent
    // could connect too early and be refused for another reason than the one tested.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    if (other == 0) {
        // The group goes first, since after setuid the process may no longer change it. The listen
        // comes last, so that the credentials recorded are those of user 65534.
        if (setgid(65534) != 0 || setuid(65534) != 0 || listen(listener, 4) != 0) _exit(1);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        // Keeps the listening process alive until the parent has made its check and kills it.
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_LT(session_connect(dir, &why), 0);
    EXPECT_NE(why.find("another user"), std::string::npos) << why;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(FakeSession, TheToolkitInstallsAndRemovesThroughTheHostsMessages) {
    ASSERT_EQ(listen(listener, 4), 0);
    // The host: one registration that gets a segment, then one removing run's release.
    std::uint16_t released_psp = 0;
    bool registration_open_at_release = false;
    // Plays the host in a thread, as the toolkit calls below block until they are answered. The
    // order of the accepts is fixed: the installing run connects first, the removing one second.
    std::thread host([&] {
        int registration = accept(listener, nullptr, nullptr);
        AllocateMsg request;
        ASSERT_EQ(recv(registration, &request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
        ASSERT_EQ(request.header.type, SessionMsg::allocate);
        AllocatedMsg answer;
        answer.psp = 0x0101;
        // The segment the host chooses here is the one the keyboard vector must carry after
        // ivinstal, and the psp above is the one that must come back in the release.
        answer.segment = 0x2000;
        send(registration, &answer, sizeof answer, 0);

        int remover = accept(listener, nullptr, nullptr);
        ReleaseMsg release;
        ASSERT_EQ(recv(remover, &release, sizeof release, 0), static_cast<ssize_t>(sizeof release));
        ASSERT_EQ(release.header.type, SessionMsg::release);
        released_psp = release.psp;
        pollfd p {registration, POLLIN, 0};
        // With a zero timeout, poll returns 0 only when there is neither data nor a hang-up. Had
        // the installing side closed its connection, it would return 1.
        registration_open_at_release = poll(&p, 1, 0) == 0;
        ReleasedMsg released;
        send(remover, &released, sizeof released, 0);
        close(remover);
        close(registration);
    });

    PosixResidentServices services;
    install_resident_services(&services);
    reset_resident_toolkit();
    static IV_KEY keys[1] = {{0, 0x78, 1}};
    static IV_TIME times[1] = {{1, 2}};
    static char stack[64];
    b_ivmask = 63;
    EXPECT_EQ(ivinstal([](IV_EVENT*) {}, "Tangolavakt 96/02/15", stack, sizeof stack, keys, 1, times, 1, 1), 0);
    EXPECT_EQ(memory->memory().vector(0x09), (FarPtr{copy_layout::entries + 4, 0x2000}))
        << "the vectors in the shared file lead to the new copy";

    // Removal in the order a separate run takes: read the vectors, find the copy by the name it
    // was installed under, disable it, and only then release its block by psp.
    IV_VECTORS vectors;
    ivvecs(1, &vectors);
    IV_CTRL* ctrl = ivsense(&vectors, "Tangolavakt 96/02/15");
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ivdisabl(ctrl), 0);
    EXPECT_EQ(isremove(ctrl->psp), 0);
    // The thread writes released_psp and the flag without a lock, so they may be read only after
    // the join.
    host.join();
    EXPECT_EQ(released_psp, 0x0101);
    EXPECT_TRUE(registration_open_at_release) << "the installing connection stays the copy's registration";
    install_resident_services(nullptr);
    reset_resident_toolkit();
}

// The copy's loop in a child process; what its handler saw comes back on a pipe.
struct Seen {
    IV_EVENT event;
    int cursor_x, cursor_y;
    std::uint8_t first_cell[2];
    char pending[8];
    std::size_t pending_length;
    bool end_at_start;
};
// Set in the child before the loop starts, because the handler is given nothing but the event.
int report_fd = -1;

// Takes its record of the activation first and sends it last, just before returning. The host's
// side can therefore read the report without waiting once the done message has come.
void test_handler(IV_EVENT* event) {
    Activation* a = current_activation();
    Seen seen {};
    seen.event = *event;
    seen.cursor_x = a->cursor_x;
    seen.cursor_y = a->cursor_y;
    std::memcpy(seen.first_cell, a->cells, 2);
    seen.pending_length = a->pending_length;
    std::memcpy(seen.pending, a->pending, std::min<std::size_t>(a->pending_length, sizeof seen.pending));
    // Sampled before the loop below, which ends only once this has turned true.
    seen.end_at_start = activation_end_requested();
    if (event->key.action == 1) {
        // Draws, then runs until the host asks the call to end.
        if (write(a->terminal_fd, "drawn", 5) != 5) _exit(3);
        // Comes back to the host as drew in the done message, 1 here and 0 for a handler that
        // leaves it alone.
        a->drew = true;
        while (!activation_end_requested()) {
            // Sleeps until the host sends something, then asks again; the timeout only bounds a
            // single wait.
            pollfd p {activation_connection_fd(), POLLIN, 0};
            poll(&p, 1, 5000);
        }
    }
    if (write(report_fd, &seen, sizeof seen) != sizeof seen) _exit(4);
}

TEST(CopyLoop, RunsTheHandlerForEachActivationAndEndsWithTheHost) {
    int pair[2], report[2], terminal[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(terminal), 0);
    pid_t copy = fork();
    if (copy == 0) {
        // The copy must not hold the host's end as well, or the host's closing would never reach
        // it as an end of file.
        close(pair[0]);
        report_fd = report[1];
        // No _exit follows, so the loop has to end the process itself; if it returned, the child
        // would go on into the host's half of the test.
        resident_copy_loop(pair[1], test_handler);
    }
    close(pair[1]);
    close(report[1]);

    // Sends one activation as the host does, lending the pipe's write end as the terminal. The
    // pending text goes without its terminating zero and must fit in the message's array.
    auto activate = [&](IV_EVENT event, const char* pending, std::uint32_t serial) {
        auto message = std::make_unique<ActivateMsg>();
        message->serial = serial;
        message->event = event;
        message->cursor_x = 7;
        message->cursor_y = 3;
        message->cells[0] = 'A';
        message->cells[1] = 0x1E;
        message->pending_length = static_cast<std::uint16_t>(std::strlen(pending));
        std::memcpy(message->pending, pending, message->pending_length);
        ASSERT_TRUE(send_with_fd(pair[0], message.get(), sizeof *message, terminal[1]));
    };
    // The copy asks before it runs an activation; the host's answer.
    auto answer_begin = [&](std::uint32_t serial, std::uint8_t go) {
        BeginMsg begin;
        ASSERT_EQ(recv(pair[0], &begin, sizeof begin, 0), static_cast<ssize_t>(sizeof begin));
        ASSERT_EQ(begin.header.type, SessionMsg::begin);
        ASSERT_EQ(begin.serial, serial);
        ProceedMsg proceed;
        proceed.serial = serial;
        proceed.go = go;
        ASSERT_EQ(send(pair[0], &proceed, sizeof proceed, 0), static_cast<ssize_t>(sizeof proceed));
    };
    auto done = [&]() {
        // 99 is a value that no handler here produces, so a missing or short answer cannot pass
        // for 0 or 1.
        DoneMsg d;
        d.drew = 99;
        EXPECT_EQ(recv(pair[0], &d, sizeof d, 0), static_cast<ssize_t>(sizeof d));
        EXPECT_EQ(d.header.type, SessionMsg::done);
        return d.drew;
    };
    Seen seen {};

    // The time-table event: nothing drawn.
    IV_EVENT timed {};
    // The key stays zero, so the handler skips its drawing loop and returns at once.
    timed.time_action = 2;
    timed.time = 12345;
    activate(timed, "", 1);
    answer_begin(1, 1);
    EXPECT_EQ(done(), 0);
    ASSERT_EQ(read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen.event.time_action, 2);
    EXPECT_EQ(seen.event.time, 12345);
    EXPECT_EQ(seen.event.key.word(), 0);
    EXPECT_EQ(seen.cursor_x, 7);
    EXPECT_EQ(seen.cursor_y, 3);
    EXPECT_EQ(seen.first_cell[0], 'A');
    EXPECT_EQ(seen.first_cell[1], 0x1E);
    EXPECT_FALSE(seen.end_at_start);

    // Activations the host gave up are dropped unrun: one superseded by the next (a late go for
    // it changes nothing), one told not to go. Only the third runs.
    for (std::uint32_t serial : {3u, 4u}) {
        // The time carries the serial, so a report from an activation that should have been
        // dropped would give itself away.
        timed.time = static_cast<std::int32_t>(serial);
        activate(timed, "", serial);
    }
    answer_begin(3, 1);
    answer_begin(4, 0);
    timed.time = 5;
    activate(timed, "", 5);
    answer_begin(5, 1);
    EXPECT_EQ(done(), 0);
    ASSERT_EQ(read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    // The pipe keeps its order: had 3 or 4 run, its report would be read here first, with that
    // time instead of 5.
    EXPECT_EQ(seen.event.time, 5);

    // The hot key: the handler draws on the lent terminal and runs until the host's EndMsg.
    IV_EVENT hot {};
    hot.key = IV_KEY{0, 0x78, 1};
    activate(hot, "ab", 2);
    answer_begin(2, 1);
    EndMsg end;
    // May already be waiting when the handler starts, so end_at_start is not checked for this
    // activation.
    ASSERT_EQ(send(pair[0], &end, sizeof end, 0), static_cast<ssize_t>(sizeof end));
    EXPECT_EQ(done(), 1);
    ASSERT_EQ(read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen.event.key.word(), 0x7800);
    EXPECT_EQ(seen.pending_length, 2u);
    EXPECT_EQ(std::string(seen.pending, 2), "ab");
    close(terminal[1]);
    // Zeroed and longer than the five bytes expected, so the text is terminated for the
    // comparison.
    char drawn[8] = {};
    EXPECT_EQ(read(terminal[0], drawn, sizeof drawn), 5) << "the copy closed its end of the lent terminal";
    EXPECT_STREQ(drawn, "drawn");

    // An activation cut short is answered at once, drawing nothing.
    MsgHeader short_activation{SessionMsg::activate};
    ASSERT_EQ(send(pair[0], &short_activation, sizeof short_activation, 0), static_cast<ssize_t>(sizeof short_activation));
    EXPECT_EQ(done(), 0);

    // EndMsg while idle ends the copy.
    ASSERT_EQ(send(pair[0], &end, sizeof end, 0), static_cast<ssize_t>(sizeof end));
    int status = -1;
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    // Status 0 is the loop's normal end; the handler's failed writes leave with 3 or 4.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(pair[0]);
    close(report[0]);
    close(terminal[0]);
}

// No activation is sent, so the handler never runs and report_fd can stay at -1. Once the parent
// closes both its descriptors, nobody holds the host's end, and the copy must take that as its
// signal to exit with 0.
TEST(CopyLoop, EndsWhenTheHostCloses) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    pid_t copy = fork();
    if (copy == 0) {
        close(pair[0]);
        resident_copy_loop(pair[1], test_handler);
    }
    close(pair[1]);
    close(pair[0]);
    int status = -1;
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
