// The run that gives tamburo2's optimised build its profile: an instrumented tamburo2 on a pty of
// its own, its door line on a pty pair, driven as a visitor and a receptionist drive it. Each key
// or keypad byte waits for the one before to be taken, then for a typist's pause.
//
//   tamburo2_profile_run PROGRAM SETUP_FILE WORK_DIR
//
// Any step the program does not take in time, and an end other than the normal one after ESC,
// fails the run (status 1) with what it waited for and the last of what the program showed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between two keys, as a quick typist; the program is back in its wait long before.
constexpr auto pace = 5ms;
// For one step, under a build's load.
constexpr auto step_limit = 20s;

pid_t program = -1;
int console = -1, door = -1;
// The last of what each side received, for a failure's message.
std::string console_tail, door_tail;

// Control bytes as \xNN, so that a failure's message cannot drive the terminal it is shown on.
std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr,
                 "tamburo2's profile run failed: %s\n"
                 "The optimised tamburo2 is built from this run's profile, so the build stops here.\n"
                 "Last bytes on its terminal: %s\nLast bytes to its door: %s\n",
                 what.c_str(), printable(console_tail).c_str(), printable(door_tail).c_str());
    if (program > 0) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
    std::exit(1);
}

void keep_tail(std::string& tail, const char* bytes, ssize_t n) {
    tail.append(bytes, static_cast<std::size_t>(n));
    if (tail.size() > 400) tail.erase(0, tail.size() - 400);
}

// Reads what both sides have now, so that the program never waits for room to write.
void drain() {
    char buffer[4096];
    for (auto [fd, tail] : {std::pair{console, &console_tail}, std::pair{door, &door_tail}})
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) keep_tail(*tail, buffer, n);
}

std::string proc_file(const char* name) {
    std::ifstream in("/proc/" + std::to_string(program) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes the program has read, from every descriptor.
long long bytes_read() {
    const std::string io = proc_file("io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// The program sleeps in its wait: in poll, and not woken.
bool waiting() {
    const long call = std::atol(proc_file("syscall").c_str());
    if (call != SYS_poll && call != SYS_ppoll) return false;
    const std::string stat = proc_file("stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

bool ended(int& status) {
    int st;
    if (::waitpid(program, &st, WNOHANG) != program) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    program = -1;
    return true;
}

void wait_until(const std::string& what, bool (*done)(long long), long long arg) {
    const auto deadline = Clock::now() + step_limit;
    for (;;) {
        drain();
        if (done(arg)) break;
        int status;
        if (ended(status)) fail("it ended (status " + std::to_string(status) + ") while it was to " + what);
        if (Clock::now() > deadline) fail("it did not " + what + " within " + std::to_string(step_limit.count()) + " s");
        pollfd fds[2] = {{console, POLLIN, 0}, {door, POLLIN, 0}};
        ::poll(fds, 2, 1);
    }
    drain();
}

void write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR && errno != EAGAIN) fail(std::string("write: ") + std::strerror(errno));
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

// Sends bytes on one side after a pause and waits until the program has read them and waits again.
void give(int fd, const std::string& bytes) {
    std::this_thread::sleep_for(pace);
    const long long before = bytes_read();
    write_all(fd, bytes);
    wait_until("take " + printable(bytes) + (fd == door ? " from its door" : " from its keyboard"),
               [](long long target) { return bytes_read() >= target && waiting(); },
               before + static_cast<long long>(bytes.size()));
}

// The visitor's keypad: the code of each character it has (the keypad has no w).
char keypad_code(char c) {
    static const char* const keys = "a\x42" "b\x43" "c\x44" "d\x45" "e\x15" "f\x2f" "g\x28" "h\x31" "i\x32"
                                    "j\x33" "k\x2a" "l\x29" "m\x34" "n\x35" "o\x36" "p\x2d" "q\x23" "r\x37"
                                    "s\x38" "t\x39" "u\x2b" "v\x2c" "x\x3d" "y\x30" "z\x2e"  " \x20";
    for (const char* k = keys; *k; k += 2)
        if (*k == c) return k[1];
    fail(std::string("no keypad code for ") + c);
}
constexpr char keypad_erase = '\x0d';

void visitor_types(const std::string& text) {
    for (char c : text) give(door, std::string(1, keypad_code(c)));
}
void visitor_erases(int count) {
    for (int i = 0; i < count; ++i) give(door, std::string(1, keypad_erase));
}
void operator_types(const std::string& keys) {
    // One key at a time, a multi-byte character or sequence whole, as a terminal sends a key.
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t n = 1;
        if (static_cast<unsigned char>(keys[i]) >= 0xc0)
            while (i + n < keys.size() && (static_cast<unsigned char>(keys[i + n]) & 0xc0) == 0x80) ++n;
        give(console, keys.substr(i, n));
        i += n;
    }
}
void operator_erases(int count) {
    for (int i = 0; i < count; ++i) give(console, "\x7f");
}

// A conversation at the door: the visitor and the receptionist take turns, mistype and erase, the
// receptionist finishes replies with Enter and sends prepared texts.
void conversation() {
    static const char* const visitor_words[] = {"hej", "paket", "till", "anna", "jag", "har", "ett", "bud"};
    static const char* const replies[] = {"Hej! Vem s\xc3\xb6ker du?", "Ett \xc3\xb6gonblick", "Kom in",
                                          "Vi har st\xc3\xa4ngt 12-13", "L\xc3\xa4mna det vid d\xc3\xb6rren"};
    for (int round = 0; round < 16; ++round) {
        for (int w = 0; w < 3; ++w) {
            visitor_types(visitor_words[(round + w) % 8]);
            visitor_types(" ");
        }
        visitor_erases(1 + round % 3);
        operator_types(replies[round % 5]);
        operator_erases(2);
        operator_types("ok");
        if (round % 4 == 3) {
            // A prepared text, F1 with the call signal; F9 clears both screens for a new visitor.
            operator_types(round % 8 == 3 ? "\x1bOP" : "\x1bOQ");
            operator_types("\x1b[20~");
        } else {
            operator_types("\r");
        }
        visitor_erases(20);
    }
    // A long line runs on the display's two rows as a window of its last 40 characters.
    visitor_types("jag har ett paket till anna och ett till bud");
    visitor_erases(10);
    operator_types("V\xc3\xa4nta lite s\xc3\xa5 kommer jag ner med nyckeln till f\xc3\xb6rr\xc3\xa5""det");
    operator_erases(12);
    operator_types("\r");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tamburo2_profile_run PROGRAM SETUP_FILE WORK_DIR\n");
        return 2;
    }
    const std::string binary = fs::absolute(argv[1]).string();
    const fs::path work = argv[3];
    std::error_code error;
    fs::remove_all(work, error);
    fs::create_directories(work);
    fs::copy_file(argv[2], work / "setup.dat");

    int door_device = -1;
    char device[128];
    if (::openpty(&door, &door_device, device, nullptr, nullptr) != 0) fail(std::string("openpty: ") + std::strerror(errno));
    termios raw{};
    ::tcgetattr(door, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(door, TCSANOW, &raw);

    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    program = ::forkpty(&console, nullptr, nullptr, &size);
    if (program < 0) fail(std::string("forkpty: ") + std::strerror(errno));
    if (program == 0) {
        ::close(door);
        ::close(door_device);
        if (::chdir(work.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm-256color", 1);
        ::setenv("TAMBURO_COM1", device, 1);
        ::unsetenv("TAMBURO_LOG");
        ::execl(binary.c_str(), binary.c_str(), nullptr);
        ::_exit(127);
    }
    // The line's own end stays open here too, so that the door never sees a hang-up.
    for (int fd : {console, door}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    wait_until("show its waiting text", [](long long) { return console_tail.find("ntar..") != std::string::npos && waiting(); }, 0);
    conversation();

    // ESC ends it, and only an end in order writes the profile.
    std::this_thread::sleep_for(pace);
    write_all(console, "\x1b");
    const auto deadline = Clock::now() + step_limit;
    int status = -1;
    while (!ended(status)) {
        drain();
        if (Clock::now() > deadline) fail("it did not end after ESC");
        std::this_thread::sleep_for(1ms);
    }
    if (status != 0) fail("it ended with status " + std::to_string(status) + " after ESC");
    ::close(door_device);
    fs::remove_all(work, error);
    return 0;
}
