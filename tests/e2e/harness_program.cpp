// A program on a pty, its screen kept by libvterm.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "pc/cp437.h"
#include "tests/e2e/harness_io.h"

namespace e2e {

// Everything the child needs is set between fork and exec. The exit codes 124 to 127 tell which
// step failed, and exit_status() hands them on like a code of the program itself.
Program::Program(const std::string& binary, const std::filesystem::path& directory,
                 std::vector<std::string> environment, int input_fd, int columns, int rows) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) fail("openpty");
    // Taken before the child exists: it cannot have changed the mode yet.
    start_termios_ = termios_bytes(master_);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        ::close(master_);
        if (::login_tty(slave) != 0) ::_exit(125);
        // Must follow login_tty, which puts the slave on descriptors 0 to 2 and would overwrite an
        // earlier redirection. Output and the controlling terminal stay on the pty.
        if (input_fd >= 0 && ::dup2(input_fd, STDIN_FILENO) < 0) ::_exit(124);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm-256color", 1);
        // putenv keeps the pointer instead of copying, which holds here because the strings live
        // until exec replaces the process. Coming after setenv, an entry for TERM replaces the
        // default.
        for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    proc_ = "/proc/" + std::to_string(pid_) + "/";
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Static because libvterm keeps the pointer to this table. All Program objects share it, and
    // the user argument tells the callback which one it serves.
    static VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
            // Every property is taken (0 would refuse the alternate screen to libvterm).
            auto* self = static_cast<Program*>(user);
            if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_shown_ = val->boolean;
            if (prop == VTERM_PROP_CURSORSHAPE) self->cursor_shape_ = val->number;
            if (prop == VTERM_PROP_CURSORBLINK) self->cursor_blinks_ = val->boolean;
            if (prop != VTERM_PROP_TITLE) return 1;
            std::string& title = self->title_;
#if VTERM_VERSION_MAJOR == 0 && VTERM_VERSION_MINOR < 2
            title = val->string ? val->string : "";
#else
            // A long title may come in fragments: "ab" marked initial and then "c" give "abc".
            // Only the initial one clears what was there.
            if (val->string.initial) title.clear();
            title.append(val->string.str, val->string.len);
#endif
            return 1;
        };
        return c;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);  // as every terminal a user has
    // Comes after the callbacks are set, so the cursor properties the reset announces reach this
    // object.
    vterm_screen_reset(screen_, 1);
}

Program::~Program() {
    // A set status_ means the child has been reaped and its pid may belong to another process, so
    // no signal is sent then. SIGKILL cannot be caught, so the blocking waitpid comes back.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    ::close(master_);
    vterm_free(vt_);
}

// Moves the program's output into the terminal model. row(), screen() and cells() read that model
// and not the pty, so they show the state of the last pump.
void Program::pump() {
    std::string bytes = read_available(master_);
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
}

void Program::type(const std::string& keys) { write_all(master_, keys); }

void Program::resize(int columns, int rows) {
    pump();  // what was drawn at the old size is read at the old size
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    // The kernel sends SIGWINCH to the terminal's foreground process group when the size changes.
    // The model is resized right after, before the redrawing is read.
    if (::ioctl(master_, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
    vterm_set_size(vt_, rows, columns);
}

// y counts from 1 while libvterm counts from 0. Unwritten cells become spaces, so text placed by
// cursor movement keeps its column.
std::string Program::row(int y) const {
    std::string s;
    for (int x = 0; x < 80; ++x) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{y - 1, x}, &cell);
        if (cell.chars[0])
            cp437::append_utf8(s, cell.chars[0]);
        else
            s += ' ';
    }
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased and the row reads as empty.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string Program::screen() const {
    std::string s;
    for (int y = 1; y <= 25; ++y) s += std::to_string(y) + "|" + row(y) + "\n";
    return s;
}

std::string Program::cells() const {
    std::string s;
    char buffer[96];
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) {
            VTermScreenCell c{};
            vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
            auto colour = [](const VTermColor& k) {
                // The default flags are kept beside the colour's type, so they are tested first;
                // otherwise a default colour would be printed as the index or RGB value it also
                // holds.
                if (VTERM_COLOR_IS_DEFAULT_FG(&k) || VTERM_COLOR_IS_DEFAULT_BG(&k)) return std::string("d");
                if (VTERM_COLOR_IS_INDEXED(&k)) return std::to_string(k.indexed.idx);
                return std::to_string(k.rgb.red) + "," + std::to_string(k.rgb.green) + "," + std::to_string(k.rgb.blue);
            };
            // One line per cell: a bold A in default colours at the top left gives
            // "1,1:41/d/d/100000", the six digits being the attributes in the order of the
            // arguments.
            std::snprintf(buffer, sizeof buffer, "%d,%d:%x/%s/%s/%d%d%d%d%d%d\n", y + 1, x + 1, c.chars[0],
                          colour(c.fg).c_str(), colour(c.bg).c_str(), c.attrs.bold, c.attrs.underline, c.attrs.italic,
                          c.attrs.blink, c.attrs.reverse, c.attrs.strike);
            s += buffer;
        }
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    s += "cursor " + std::to_string(cursor.row + 1) + "," + std::to_string(cursor.col + 1) + " " + cursor_look() + "\n";
    return s;
}

std::string Program::cursor_look() const {
    const char* shape = cursor_shape_ == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? "underline"
                        : cursor_shape_ == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? "bar"
                                                                           : "block";
    return std::string(cursor_shown_ ? "shown " : "hidden ") + shape + (cursor_blinks_ ? " blinking" : " steady");
}

// Works on the master because both ends of a Linux pty share one termios, so a mode the program
// set on its side shows here.
bool Program::termios_equal_to_start() const { return termios_bytes(master_) == start_termios_; }

namespace {

// The calls that wait for several descriptors or a timeout. Which of them exist depends on the
// architecture, hence the guards; a blocking read is not among them and does not count as idle.
bool waiting_syscall(long nr) {
    switch (nr) {
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
#ifdef SYS_ppoll_time64
    case SYS_ppoll_time64:
#endif
#ifdef SYS_pselect6_time64
    case SYS_pselect6_time64:
#endif
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool Program::idle() const {
    if (status_) return false;
    // The system call it is blocked in ("running" while it runs), then whether it sleeps: a
    // process woken meanwhile shows R, or D, or S in another call.
    std::ifstream call(proc_ + "syscall");
    std::string first;
    if (!(call >> first)) {
        // No system-call view (a kernel without it): the kernel function it sleeps in.
        std::ifstream wchan(proc_ + "wchan");
        std::string where;
        if (!(wchan >> where) || where == "0") return true;  // nothing to tell by
        if (where.find("poll") == std::string::npos && where.find("select") == std::string::npos) return false;
    } else {
        // The first field is a number when the process is blocked. For "running" strtol consumes
        // nothing and end stays at the start, so the program counts as busy.
        char* end = nullptr;
        long nr = std::strtol(first.c_str(), &end, 10);
        if (end == first.c_str() || !waiting_syscall(nr)) return false;
    }
    std::ifstream stat(proc_ + "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is searched for. In "42 (a) b) S 1" the state is two characters after it.
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// rchar counts what the process has read from any descriptor since it began, files included, so
// only the difference between two calls is useful. Gives -1 when the counter cannot be read.
long long Program::bytes_read() const {
    std::ifstream io(proc_ + "io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

std::optional<int> Program::exit_status() {
    // waitpid can reap a child only once, so the result is kept for later calls.
    if (status_) return status_;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Takes in what the program wrote just before it ended, so that a caller who sees the
        // status also sees the last screen.
        pump();
        // Death by a signal is told as a shell does: SIGKILL, number 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

}  // namespace e2e
