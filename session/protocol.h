// A session: where its objects are, and the messages on its control socket (SOCK_SEQPACKET).
//
// A session host owns the user's terminal and runs a shell on a pty. Its objects lie in a
// directory of the user's own (mode 0700): the control socket and the PC memory, a file mapped
// shared by the host, the resident copies and later runs. The program it runs finds the directory
// in the environment variable below; a run without it (or whose directory is not the user's own)
// finds no session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/memory.h"
#include "pc/records.h"

inline constexpr char session_env_name[] = "TAMBRES2_SESSION";
inline constexpr char session_socket_name[] = "control";
inline constexpr char session_memory_name[] = "memory";

enum class SessionMsg : std::uint8_t {
    allocate = 1,  // installing run -> host: a psp and a segment for a new copy
    allocated,     // host -> installing run: AllocatedMsg. From now on this connection is the
                   // copy's registration: it lives as long as the copy.
    release,       // removing run -> host: ReleaseMsg
    released,      // host -> removing run: ReleasedMsg
    start_shell,   // the run that started the session -> host: start the shell now
    activate,      // host -> copy: ActivateMsg, with the user's terminal as SCM_RIGHTS
    done,          // copy -> host: DoneMsg, the handler has returned
    end,           // host -> copy: end the activation in order (the host is ending), or end
                   // the copy when no activation runs
    begin,         // copy -> host: BeginMsg, the copy has an activation and asks to run it
    proceed,       // host -> copy: ProceedMsg, the answer: run it, or drop it unrun (the host
                   // stopped waiting for it and gave the key to the program)
};

struct MsgHeader {
    SessionMsg type;
    std::uint8_t pad[3] = {};
};

struct AllocateMsg {
    MsgHeader header{SessionMsg::allocate};
};

struct AllocatedMsg {
    MsgHeader header{SessionMsg::allocated};
    std::uint16_t result = 0;   // 0, or 8 (no memory left)
    std::uint16_t psp = 0;
    std::uint16_t segment = 0;  // 64 KiB from segment:0
};

struct ReleaseMsg {
    MsgHeader header{SessionMsg::release};
    std::uint16_t psp = 0;
};

struct ReleasedMsg {
    MsgHeader header{SessionMsg::released};
    std::uint16_t result = 0;  // isremove's: 0, or 9 when no block belongs to the psp
};

struct StartShellMsg {
    MsgHeader header{SessionMsg::start_shell};
};

inline constexpr int screen_columns = 80;
inline constexpr int screen_rows = 25;
inline constexpr std::size_t activation_pending_max = 4096;

// How long the host waits for a copy's BeginMsg before it gives the activation up.
inline constexpr int activation_begin_wait_ms = 2000;

struct ActivateMsg {
    MsgHeader header{SessionMsg::activate};
    std::uint32_t serial = 0;  // names this activation in BeginMsg and ProceedMsg
    IV_EVENT event;
    std::uint16_t cursor_x = 1, cursor_y = 1;  // the program's cursor, from 1
    std::uint16_t columns = 80, rows = 25;     // the user's terminal
    // The program's screen, 80x25 cells of (code page 437 character, PC attribute).
    std::uint8_t cells[screen_columns * screen_rows * 2] = {};
    // Terminal bytes read after the hot key, for the handler's keyboard.
    std::uint16_t pending_length = 0;
    std::uint8_t pending[activation_pending_max] = {};
    // Terminal bytes the copy writes before it first draws (the screen it is to draw on).
    std::uint8_t prelude_length = 0;
    char prelude[31] = {};
};

// An activation runs only once the host has said so: one the host gave up on (the copy was
// stopped, or busy) may still lie in the copy's queue, and must never draw over the program
// that the host let run on.
struct BeginMsg {
    MsgHeader header{SessionMsg::begin};
    std::uint32_t serial = 0;
    // The process that runs it (its connection may be one it was given): the terminal's new
    // size is signalled to it, as a terminal signals its foreground programs, while it runs.
    // A shorter BeginMsg (from a copy built before it) names none.
    std::int32_t pid = 0;
};

struct ProceedMsg {
    MsgHeader header{SessionMsg::proceed};
    std::uint32_t serial = 0;
    std::uint8_t go = 0;  // 1: run it; 0: drop it, drawing nothing and sending no DoneMsg
};

struct DoneMsg {
    MsgHeader header{SessionMsg::done};
    std::uint8_t drew = 0;  // 1 when the handler used the terminal: the host repaints
    // Terminal bytes the copy read (or was handed as pending) that its handler never took as
    // keys: the program's, as on a PC whose keyboard buffer outlives the call. The host takes
    // them in first, as if just read. A shorter DoneMsg (without these) has none.
    std::uint16_t unused_length = 0;
    std::uint8_t unused[activation_pending_max] = {};
};

struct EndMsg {
    MsgHeader header{SessionMsg::end};
};
