// tambres2 as a user runs it: typed into a shell on a terminal of its own, installing into a
// session (started by the first run), found again, removed, and hidden by foreign hooks.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string banner = "TAMBRES2  Ver. 2.0  97-10-07  Norvalla";
const std::string installed = "Programmet installerat minnesresident";
const std::string already = "Programmet var redan installerat";
const std::string removed = "Programmet avinstallerat";
const std::string not_found = "Hittar ej programmet som skall tas bort";
const std::string usage = "Programmet anropas på formen  TANGOLA [-r] !!";
const std::string time_event = "event key=0000 action=0 time_action=2 time_index=0";

// Every process a test starts carries its tag in the environment, so the test can end the lot
// (host, guardian, resident copies) by their ids, whatever state they were left in.
std::vector<pid_t> tagged(const std::string& tag) { return processes_tagged(tag); }

// The tagged processes with their command lines, for failure messages.
std::string describe(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), {});
        for (char& c : line)
            if (c == '\0') c = ' ';
        text += std::to_string(pid) + ": " + line + "\n";
    }
    return text;
}

class Tambres : public ::testing::Test {
protected:
    void SetUp() override {
        tag = std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        runtime = session_place(work);
        work.write("setup.dat", setup_file(9600, {"Välkommen"}, "", 0));
        shell = std::make_unique<Program>(
            "/bin/sh", work.path(),
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string(), "SHELL=/bin/sh",
                                     "ENV=" + (work.path() / "shrc").string(), "HOME=" + work.path().string(),
                                     "PATH=" + bin_dir() + ":/usr/sbin:/usr/bin:/sbin:/bin", "TAMBRES2_SESSION=",
                                     "TAMBRES2_E2E_TAG=" + tag,
                                     "TAMBRES2_EVENT_LOG=" + (work.path() / "events").string()});
        ASSERT_TRUE(until([&] { return last_row() == "outer$"; })) << shell->screen();
    }
    void TearDown() override {
        shell.reset();
        if (tag.empty()) return;
        for (pid_t pid : tagged(tag)) kill(pid, SIGKILL);
        for (auto deadline = Clock::now() + 5s; !tagged(tag).empty() && Clock::now() < deadline;)
            poll(nullptr, 0, 10);
    }

    bool until(const std::function<bool()>& done, Clock::duration timeout = 10s) {
        return wait_until(*shell, door, done, timeout);
    }
    // The last row with anything on it.
    std::string last_row() const {
        for (int y = 25; y >= 1; --y)
            if (std::string r = shell->row(y); !r.empty()) return r;
        return {};
    }
    // Runs a command line on a cleared screen and waits for its status; *out gets the rows it
    // wrote, one per line.
    int run(const std::string& command, std::string* out = nullptr, Clock::duration timeout = 10s) {
        std::string marker = "rc" + std::to_string(++commands) + "=";
        shell->type("clear; " + command + "; echo " + marker + "$?\r");
        int status = -1;
        std::string rows;
        bool seen = until(
            [&] {
                rows.clear();
                for (int y = 1; y <= 25; ++y) {
                    std::string r = shell->row(y);
                    // The marker and digits alone: the typed command line, wrapped, may show the
                    // marker too, followed by "$?".
                    if (r.rfind(marker, 0) == 0 && r.size() > marker.size() &&
                        r.find_first_not_of("0123456789", marker.size()) == std::string::npos) {
                        status = std::stoi(r.substr(marker.size()));
                        return true;
                    }
                    rows += r + "\n";
                }
                return false;
            },
            timeout);
        EXPECT_TRUE(seen) << command << "\n" << shell->screen();
        if (out) *out = rows;
        return status;
    }
    std::vector<std::string> events() const {
        std::ifstream in(work.path() / "events");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool in_session() { return last_row() == "inner$"; }
    // The first run in a plain terminal: the session starts and its shell takes over.
    void install_from_plain_terminal() {
        shell->type("tambres2\r");
        ASSERT_TRUE(until([&] { return in_session(); })) << shell->screen();
    }
    // No session directory is left in the user's (a lock file of the host's may stay).
    bool session_dirs_empty() const {
        fs::path dir = runtime / "tambres2";
        if (!fs::exists(dir)) return true;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_directory()) return false;
        return true;
    }

    // --help and --version, exactly and alone, print the usage or the version and end with
    // status 0; the same words in any other form keep their place in the command line.
    void expect_help_and_version(bool copy_installed) {
        std::string out;
        EXPECT_EQ(run("TAMBURO_COM2=/dev/door-e2e tambres2 --help >help.txt", &out), 0);
        std::ifstream in(work.path() / "help.txt");
        const std::string help((std::istreambuf_iterator<char>(in)), {});
        for (const char* text : {"Usage: tambres2", "TAMBURO_COMn", "setup.dat", "Alt+1", "Exit status",
                                 "COM1  /dev/ttyS0\n", "COM2  /dev/door-e2e  (TAMBURO_COM2)\n"})
            EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
        EXPECT_EQ(run("tambres2 --version", &out), 0);
        EXPECT_EQ(out, "tambres2 (TAMBRES2) Ver. 2.0 97-10-07\n");
        for (const char* other : {"--hel", "--versions", "-help"}) {
            EXPECT_EQ(run(std::string("tambres2 ") + other, &out), copy_installed ? 0 : 1) << other;
            EXPECT_EQ(out, copy_installed ? "\n " + removed + "\n" : not_found + "\n") << other;
            if (copy_installed) {
                ASSERT_EQ(run("tambres2", &out), 0) << "installed again";
            }
        }
        EXPECT_EQ(run("tambres2 --help --version", &out), 0);
        EXPECT_EQ(out, "\n " + usage + "\n");
    }

    ScratchDir work;
    DoorLine door;  // unused line; the harness waits with one
    fs::path runtime;
    std::string tag;
    std::unique_ptr<Program> shell;
    int commands = 0;
};

TEST_F(Tambres, ArgumentsThatSelectNoRunWriteNothingOrTheUsage) {
    std::string out;
    EXPECT_EQ(run("tambres2 r", &out), 0);
    EXPECT_EQ(out.find_first_not_of('\n'), std::string::npos) << out;
    EXPECT_EQ(run("tambres2 /r", &out), 0);
    EXPECT_EQ(out.find_first_not_of('\n'), std::string::npos) << out;
    EXPECT_EQ(run("tambres2 -r extra", &out), 0);
    EXPECT_EQ(out, "\n " + usage + "\n") << out;
    EXPECT_EQ(run("tambres2 a b c", &out), 0);
    EXPECT_EQ(out, "\n " + usage + "\n") << out;
}

TEST_F(Tambres, HelpAndVersionOutsideASessionLookForNoCopy) { expect_help_and_version(false); }

TEST_F(Tambres, OutsideASessionNothingIsFoundAndAFaultySetupStartsNothing) {
    std::string out;
    for (const char* removal : {"-r", "-R", "-x", "-", "Rx"}) {
        EXPECT_EQ(run(std::string("tambres2 ") + removal, &out), 1) << removal;
        EXPECT_EQ(out, not_found + "\n") << removal;
    }

    struct Case {
        const char* file;  // nullptr: no setup.dat
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "Hittar ej filen SETUP.DAT !!!"},
        {"3\n1\n9600\n\n\n\n\n\n\n\n\n0\n", "Fel i versionsmarkering i setup-filen !"},
        {"2\n5\n9600\n\n\n\n\n\n\n\n\n0\n", "Fel i definition av port för externt tangentbord !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(work.path() / "setup.dat");
        if (c.file) work.write("setup.dat", to_cp437(c.file));
        EXPECT_EQ(run("tambres2", &out, 15s), 6);
        EXPECT_NE(out.find(std::string("ERROR !\n-------\n") + c.message + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nFel IVINSTALL.   Felkod: 6\n"), std::string::npos) << out;
        EXPECT_TRUE(session_dirs_empty());
        EXPECT_TRUE(tagged(tag).size() == 1) << "only the shell runs\n" << describe(tagged(tag));
        EXPECT_TRUE(shell->termios_equal_to_start());
    }
}

class TambresSession : public Tambres {
protected:
    void SetUp() override {
        Tambres::SetUp();
    }
};

TEST_F(TambresSession, InstallsFromAPlainTerminalIsFoundAgainAndRemoved) {
    shell->type("tambres2\r");
    ASSERT_TRUE(until([&] { return in_session(); })) << shell->screen();
    // The host cleared the screen; then the banner, the message and the session's shell.
    EXPECT_EQ(shell->row(1), "") << shell->screen();
    EXPECT_EQ(shell->row(2), banner) << shell->screen();
    EXPECT_EQ(shell->row(3), installed) << shell->screen();
    EXPECT_EQ(shell->row(4), "inner$") << shell->screen();
    const std::string first_screen = shell->screen();

    // One time-table event, drawing nothing.
    ASSERT_TRUE(until([&] { return !events().empty(); })) << "no activation for the time table";
    EXPECT_EQ(shell->screen(), first_screen);

    std::string out;
    EXPECT_EQ(run("pwd", &out), 0);
    EXPECT_EQ(out, work.path().string() + "\n");

    // Found again without reading setup.dat: a faulty file would say so.
    work.write("setup.dat", "3\n");
    EXPECT_EQ(run("tambres2", &out), 4);
    EXPECT_EQ(out, already + "\n");

    // The outer shell, the guardian, the host, the session's shell and the copy; removal ends
    // the copy.
    EXPECT_EQ(tagged(tag).size(), 5u) << describe(tagged(tag));
    EXPECT_EQ(run("tambres2 -r", &out), 0);
    EXPECT_EQ(out, "\n " + removed + "\n");
    EXPECT_TRUE(until([&] { return tagged(tag).size() == 4; })) << "the copy ended\n" << describe(tagged(tag));
    EXPECT_EQ(run("tambres2 -r", &out), 1);
    EXPECT_EQ(out, not_found + "\n");

    EXPECT_EQ(events(), std::vector<std::string>{time_event}) << "exactly one event, however long the copy lived";

    // At the prompt, so that the line's echo of what is typed does not come before it.
    ASSERT_TRUE(until([&] { return last_row() == "inner$"; })) << shell->screen();
    shell->type("exit\r");
    ASSERT_TRUE(until([&] { return last_row() == "outer$"; })) << shell->screen();
    EXPECT_EQ(run("echo back", &out), 0);
    EXPECT_TRUE(shell->termios_equal_to_start());
    EXPECT_TRUE(until([&] { return session_dirs_empty() && tagged(tag).size() == 1; }))
        << "the session's objects and processes are gone\n" << describe(tagged(tag));
}

TEST_F(TambresSession, EveryRemovalArgumentRemovesAndOthersLeaveTheCopy) {
    install_from_plain_terminal();
    std::string out;
    EXPECT_EQ(run("tambres2 r", &out), 0);
    EXPECT_EQ(out.find_first_not_of('\n'), std::string::npos) << out;
    EXPECT_EQ(run("tambres2 -r extra", &out), 0);
    EXPECT_EQ(out, "\n " + usage + "\n");
    for (const char* removal : {"-R", "-x", "-", "R", "Rabc", "-r"}) {
        SCOPED_TRACE(removal);
        EXPECT_EQ(run(std::string("tambres2 ") + removal, &out), 0);
        EXPECT_EQ(out, "\n " + removed + "\n");
        // Installing inside the session: the run ends and the shell goes on.
        EXPECT_EQ(run("tambres2", &out), 0);
        EXPECT_EQ(out, "\n" + banner + "\n" + installed + "\n");
    }
    EXPECT_EQ(run("tambres2 -r", &out), 0);
    EXPECT_EQ(run("tambres2 -r", &out), 1);
    EXPECT_EQ(out, not_found + "\n");
}

TEST_F(TambresSession, HelpAndVersionLeaveTheCopyInstalled) {
    install_from_plain_terminal();
    expect_help_and_version(true);
    std::string out;
    EXPECT_EQ(run("tambres2", &out), 4) << "the copy is still there";
    EXPECT_EQ(out, already + "\n");
}

TEST_F(TambresSession, AFaultySetupInsideASessionInstallsNothing) {
    install_from_plain_terminal();
    std::string out;
    ASSERT_EQ(run("tambres2 -r", &out), 0);
    work.write("setup.dat", to_cp437("2\n1\n100\n\n\n\n\n\n\n\n\n0\n"));
    EXPECT_EQ(run("tambres2", &out, 15s), 6);
    EXPECT_NE(out.find("Fel i definition av baud för externt tangentbord !"), std::string::npos) << out;
    EXPECT_NE(out.find("Fel IVINSTALL.   Felkod: 6"), std::string::npos) << out;
    EXPECT_EQ(run("tambres2 -r", &out), 1);
}

TEST_F(TambresSession, ForeignHooksHideTheCopyByTheMaskOfEachRun) {
    install_from_plain_terminal();
    std::string out;
    // On 0Bh, which only the removing run's mask selects.
    EXPECT_EQ(run("foreign_resident 32 Annat_program_1", &out), 0);
    EXPECT_EQ(out, "foreign installed\n");
    EXPECT_EQ(run("tambres2 -r", &out), 1);
    EXPECT_EQ(out, not_found + "\n");
    EXPECT_EQ(run("tambres2", &out), 4);
    EXPECT_EQ(out, already + "\n");

    // On 09h: the installing run finds nothing either and installs a second copy above it.
    EXPECT_EQ(run("foreign_resident 2 Annat_program_2", &out), 0);
    EXPECT_EQ(run("tambres2", &out), 0);
    EXPECT_EQ(out, "\n" + banner + "\n" + installed + "\n");
    EXPECT_EQ(run("tambres2", &out), 4);
    EXPECT_EQ(run("tambres2 -r", &out), 0) << "the copy on top is whole";
    EXPECT_EQ(run("tambres2 -r", &out), 1) << "the first copy stays under the foreign hooks";
}

TEST_F(TambresSession, AProgramSharingSixteenCharactersCountsAsTheCopy) {
    install_from_plain_terminal();
    std::string out;
    ASSERT_EQ(run("tambres2 -r", &out), 0);
    EXPECT_EQ(run("foreign_resident 63 'Tangolavakt 96/0 annan'", &out), 0);
    EXPECT_EQ(run("tambres2", &out), 4);
    EXPECT_EQ(out, already + "\n");
    EXPECT_EQ(run("tambres2 -r", &out), 0);
    EXPECT_EQ(run("tambres2", &out), 0);
}

TEST_F(TambresSession, AnotherUsersRemovalFindsNothing) {
    if (getuid() != 0) GTEST_SKIP() << "running as another user needs root";
    install_from_plain_terminal();
    std::string out;
    EXPECT_EQ(run("setpriv --reuid=65534 --regid=65534 --clear-groups tambres2 -r", &out), 1) << out;
    EXPECT_EQ(out, not_found + "\n");
    EXPECT_EQ(run("tambres2", &out), 4) << "the copy stays";
    EXPECT_EQ(run("tambres2 -r", &out), 0);
}

}  // namespace
