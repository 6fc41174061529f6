// Putting the user's terminal back after a session host, shared by the host's guardian (a small
// program of its own, with nothing but the C library) and the run that started the host.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "session/protocol.h"

// The terminal modes a program may have left on, switched off, and the plain pen: what the host
// writes when it ends, and what the guardian writes after a host that could not. Beside what
// changes how keys come (mouse and focus reports, bracketed paste, cursor keys and keypad),
// what changes how the shell's text shows: insert and newline modes off, reverse screen off,
// autowrap on, and ASCII in the character set the text is drawn from.
inline constexpr char terminal_modes_off[] =
    "\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1005l\x1b[?1015l\x1b[?1004l\x1b[?2004l"
    "\x1b[?1l\x1b>\x1b[4l\x1b[20l\x1b[?5l\x1b[?7h\x1b(B\x0f\x1b[0m";
inline constexpr char terminal_main_screen[] = "\x1b[?1049l";
// Pops the whole stack of keyboard flags of the screen shown (a pop past its bottom empties it
// and resets the flags): for a host that left no word of what its program pushed.
inline constexpr char keyboard_flags_popped[] = "\x1b[<1024u";

// The file a host holds locked for its whole life: a later start can tell a dead host's
// directory without waking a live one.
inline constexpr char host_lock_name[] = "host";

// Removes a session directory and what a host leaves in it; the host's own files go even where
// no descriptor is left to read the directory with.
inline void remove_session_files(const char* dir) {
    if (!dir || !*dir) return;
    for (const char* name : {host_lock_name, session_memory_name, session_socket_name}) {
        char path[4096];
        if (std::snprintf(path, sizeof path, "%s/%s", dir, name) < static_cast<int>(sizeof path)) ::unlink(path);
    }
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d)) {
            if (::strcmp(e->d_name, ".") == 0 || ::strcmp(e->d_name, "..") == 0) continue;
            char path[4096];
            if (std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name) < static_cast<int>(sizeof path)) ::unlink(path);
        }
        ::closedir(d);
    }
    ::rmdir(dir);
}

// After the host's end: the terminal as it was before the host started, and the session's
// objects gone (its directory, and the directory around it where the session made its own),
// whether the host ended in order or not.
inline void put_terminal_back(int terminal, const termios& saved, const char* session_dir, const char* own_user_dir,
                              bool in_order) {
    if (!in_order) {
        // The host could not tidy up: leave the alternate screen, show the cursor, switch off
        // whatever modes the program had on.
        // The keyboard flags are popped on the screen shown and then on the main one.
        char reset[2 * sizeof keyboard_flags_popped + sizeof terminal_main_screen + sizeof terminal_modes_off + 2];
        int n = std::snprintf(reset, sizeof reset, "%s%s%s%s\r\n", keyboard_flags_popped, terminal_main_screen,
                              keyboard_flags_popped, terminal_modes_off);
        (void)!::write(terminal, reset, static_cast<std::size_t>(n));
    }
    // At once: a terminal that takes no more output must not keep the mode from coming back;
    // from the background too.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetattr(terminal, TCSANOW, &saved);
    ::sigaction(SIGTTOU, &old, nullptr);
    remove_session_files(session_dir);
    remove_session_files(own_user_dir);
}

// A guardian's signals: SIGTERM and SIGHUP go on to the host through pass_on, the keyboard's
// signals and a lost pipe are the host's business, and nothing stays blocked.
inline void guard_signals(void (*pass_on)(int)) {
    struct sigaction pass {};
    pass.sa_handler = pass_on;
    sigemptyset(&pass.sa_mask);
    ::sigaction(SIGTERM, &pass, nullptr);
    ::sigaction(SIGHUP, &pass, nullptr);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits for the host to end and gives its wait status (0 when there is no child to wait for).
inline int wait_for_host(pid_t host) {
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid == host) return status;
        if (pid < 0 && errno == ECHILD) return 0;
    }
}
