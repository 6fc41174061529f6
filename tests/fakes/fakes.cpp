// Fakes of the platform seams.
#include "tests/fakes/fakes.h"

#include <stdlib.h>

#include <fstream>

#include "terminal/state.h"

// No real time passes: the count jumps by ms at once. The hook runs last, so it sees the new time
// and this delay already in the list.
void FakeClock::delay(unsigned ms) {
    milliseconds += ms;
    delays.push_back(ms);
    if (on_delay) on_delay();
}

void FakeConsole::print(const char* text, std::size_t length) {
    printed_.append(text, length);
    for (std::size_t i = 0; i < length; ++i) screen.print(static_cast<std::uint8_t>(text[i]));
}

// The queue is looked at again after the hook, so a hook that types a key makes this same call
// return true.
bool FakeConsole::kbhit() {
    if (keys.empty() && on_idle_kbhit) on_idle_kbhit();
    return !keys.empty();
}

// Looks through the whole queue without consuming it, so an ESC behind unread keys counts: 65, 27
// gives true, while 0, 27 is one extended key and does not.
bool FakeConsole::end_requested() {
    if (keys.empty() && on_idle_kbhit) on_idle_kbhit();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == 0) ++i;  // an extended key: its scan code is no character
        else if (keys[i] == 27) return true;
    }
    return end_request;
}

int FakeConsole::getch() {
    // An empty queue gives the same 0 that starts an extended key, so callers need kbhit first to
    // tell them apart.
    if (keys.empty()) return 0;
    int k = keys.front();
    keys.pop_front();
    return k;
}

int FakeConsole::run_command(const char* command) {
    commands.emplace_back(command);
    if (on_command) on_command(command);
    return 0;
}

void FakeConsole::type(const std::string& cp437_text) {
    // The unsigned loop variable queues a code such as 0x84 as 132, not as a negative number.
    for (unsigned char c : cp437_text) keys.push_back(c);
}

void FakeConsole::press_extended(std::uint8_t scan) {
    keys.push_back(0);
    keys.push_back(scan);
}

std::string FakeConsole::row(int y) const {
    std::string s = screen.row_text(y);
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is erased
    // and the result is "".
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

int FakeAsynch::init_a1(int port, int speed, int parity, int stop, int data, int* ls, int* ms) {
    calls.push_back("init " + std::to_string(port) + " " + std::to_string(speed) + " " + std::to_string(parity) +
                    " " + std::to_string(stop) + " " + std::to_string(data));
    if (port < 1 || port > 4) return asynch_bad_port;
    speed_code = speed;
    if (ls) *ls = 0;
    if (ms) *ms = 0;
    return asynch_ok;
}

int FakeAsynch::open_a2(int port, int iq, int oq, int, int) {
    calls.push_back("open " + std::to_string(port) + " " + std::to_string(iq) + " " + std::to_string(oq));
    if (port < 1 || port > 4) return asynch_bad_port;
    // A refused open leaves open and opened_port as they were.
    if (refuse_open) return asynch_cannot_open;
    open = true;
    opened_port = port;
    return asynch_ok;
}

int FakeAsynch::setop_a1(int port, int option, int value) {
    calls.push_back("setop " + std::to_string(port) + " " + std::to_string(option) + " " + std::to_string(value));
    if (!open) return asynch_not_open;
    if (option == asynch_option_xonxoff) xonxoff = value;
    return asynch_ok;
}

int FakeAsynch::wrtch_a1(int port, std::uint8_t ch) {
    // Counts refused writes too.
    ++wrtch_calls;
    if (port < 1 || port > 4) return asynch_bad_port;
    if (!open || port != opened_port) return asynch_not_open;
    // While held, bytes collect in output up to capacity; otherwise they go straight to sent,
    // stamped with the fake clock's time.
    if (held) {
        if (output.size() >= capacity) return asynch_queue_full;
        output.push_back(ch);
        return asynch_ok;
    }
    sent.push_back({ch, clock_->milliseconds});
    return asynch_ok;
}

int FakeAsynch::oqsiz_a1(int port, int* waiting) {
    if (!open || port != opened_port) return asynch_not_open;
    *waiting = static_cast<int>(output.size());
    return asynch_ok;
}

int FakeAsynch::oflsh_a1(int port) {
    calls.push_back("flush");
    if (!open || port != opened_port) return asynch_not_open;
    // Bytes held until now are dropped and never reach sent.
    output.clear();
    return asynch_ok;
}

int FakeAsynch::close_a2(int port) {
    calls.push_back("close");
    if (!open || port != opened_port) return asynch_not_open;
    open = false;
    return asynch_ok;
}

int FakeAsynch::qsize_a1(int port, int* waiting, unsigned* status) {
    // Runs before the state is read, so bytes the hook receives are counted in this call.
    if (on_qsize) on_qsize();
    *status = 0;
    if (!open || port != opened_port) {
        *waiting = 0;
        return asynch_not_open;
    }
    *waiting = static_cast<int>(input.size());
    return asynch_ok;
}

int FakeAsynch::rdch_a1(int port, std::uint8_t* ch, int* waiting, unsigned* status) {
    *status = 0;
    // An empty queue gives the same result as a closed port, and *ch stays untouched.
    if (!open || port != opened_port || input.empty()) {
        *waiting = 0;
        return asynch_not_open;
    }
    *ch = input.front();
    input.pop_front();
    *waiting = static_cast<int>(input.size());
    return asynch_ok;
}

void FakeAsynch::receive(const std::string& bytes) {
    for (unsigned char c : bytes) input.push_back(c);
}

void FakeAsynch::release() {
    held = false;
    // Held bytes keep their order but carry the time of release, not of writing.
    for (std::uint8_t b : output) sent.push_back({b, clock_->milliseconds});
    output.clear();
}

std::string FakeAsynch::take_sent() {
    std::string s;
    // taken_ outlives the call, so the next call returns just the bytes sent since; sent itself
    // keeps them all.
    for (; taken_ < sent.size(); ++taken_) s.push_back(static_cast<char>(sent[taken_].byte));
    return s;
}

FakePlatform::FakePlatform() {
    term = TerminalState{};
    install_clock(&clock);
    install_console(&console);
    install_asynch(&serial);
}

FakePlatform::~FakePlatform() {
    // The installed pointers lead to members of this object, so they must be withdrawn before it
    // goes.
    install_clock(nullptr);
    install_console(nullptr);
    install_asynch(nullptr);
}

std::string lcd_at(int row, int column) {
    // Positions count from 1 and are sent offset by 31: row 2, column 1 becomes the bytes 33 and
    // 32.
    return std::string{'\x1b', 'Y', static_cast<char>(row + 31), static_cast<char>(column + 31)};
}

// The length is given because the text holds zero bytes, which would otherwise end it early. The
// literals are split after \x1b where a following hex digit would be read into the escape.
const std::string init_sequence = std::string(
    "\x1b" "E1\x04\x00\x0e\x01\x0f\x11\x0f\x00"
    "\x1b" "E2\x04\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "E3\x0a\x04\x0a\x11\x1f\x11\x11\x00"
    "\x1b" "11B\x1b" "21C\x1b" "31D\x1b" "41E\x0c\x1bQ\x1bv", 54);

std::vector<std::string> fault_messages(const std::string& printed) {
    static const std::string head = "\nERROR !\n-------\n";
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < printed.size()) {
        // The search starts past the head, which has newlines of its own. One message X, printed
        // in full, yields {"X"}; a wrong head or a missing final newline yields one "malformed"
        // entry and ends the scan.
        std::size_t end = printed.find('\n', at + head.size());
        if (printed.compare(at, head.size(), head) != 0 || end == std::string::npos) {
            found.push_back("malformed: " + printed.substr(at));
            break;
        }
        found.push_back(printed.substr(at + head.size(), end - at - head.size()));
        at = end + 1;
    }
    return found;
}

ScratchDir::ScratchDir(bool enter) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamburo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    path_ = pattern;
    if (enter) {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The working directory is restored before the tree is removed, and the error codes keep
    // filesystem failures from throwing out of the destructor.
    if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so a program started next finds the
    // bytes written out.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
}
