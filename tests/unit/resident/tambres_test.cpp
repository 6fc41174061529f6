// tambres2's runs on a fake host: what each writes and ends with, also where only a fake can lead.
#include "resident/tambres.h"

#include <gtest/gtest.h>

#include <cstring>

#include "terminal/state.h"
#include "tests/fakes/fake_resident_host.h"
#include "tests/fakes/fakes.h"

namespace {

const std::string banner = "\nTAMBRES2  Ver. 2.0  97-10-07  Norvalla\nProgrammet installerat minnesresident \n";
// The install test expects these lines to come out as port 0, settings 0x83, "F8" in f_str[7] and
// 1 in clean_flag_onFxx, so a change here must be matched there.
const std::string setup = "2\n1\n1200\nF1\nF2\nF3\nF4\nF5\nF6\nF7\nF8\n1\n";

// The fake host belongs to the fixture and outlives reset_resident_toolkit(), so one test can play
// several processes in turn: the toolkit's own state starts anew while the PC memory keeps the
// copy an earlier run installed.
class Runs : public ::testing::Test {
protected:
    void SetUp() override {
        term = TerminalState{};
        reset_resident_toolkit();
        install_console(&console);
        install_clock(&clock);
        install_resident_services(&host);
        dir.write("setup.dat", setup);
    }
    void TearDown() override {
        // The host is a member and dies with the fixture, so the toolkit must let go of it first.
        install_resident_services(nullptr);
        reset_resident_toolkit();
    }
    // An installing run, as a fresh process would make it; true when it stayed resident.
    bool install_fresh() {
        reset_resident_toolkit();
        return stays_resident();
    }
    // A successful installation never returns: the fake throws KeepCalled where a real process
    // would stay resident. A normal return therefore means failure, and only then is last_result
    // set; after true it still holds its earlier value. Called directly, without install_fresh(),
    // it runs as the same process again.
    bool stays_resident() {
        try {
            last_result = Installera();
        } catch (const KeepCalled& kept) {
            EXPECT_EQ(kept.status, 0);
            EXPECT_EQ(kept.handler, tambres::handler);
            return true;
        }
        return false;
    }
    // The console keeps all it ever printed, so the mark remembers how far earlier calls have
    // read. Calling it and dropping the result keeps old text out of the next comparison.
    std::string take_printed() {
        std::string all = console.printed();
        std::string fresh = all.substr(printed_mark);
        printed_mark = all.size();
        return fresh;
    }

    FakeResidentHost host;
    FakeConsole console;
    FakeClock clock;
    ScratchDir dir{true};
    std::int16_t last_result = -1;
    std::size_t printed_mark = 0;
};

TEST_F(Runs, InstallReadsTheSetupAndStaysWithTheBanner) {
    ASSERT_TRUE(install_fresh());
    EXPECT_EQ(take_printed(), banner);
    EXPECT_EQ(term.port, 0);
    EXPECT_EQ(term.settings, 0x83);
    EXPECT_STREQ(term.f_str[7], "F8");
    EXPECT_EQ(term.clean_flag_onFxx, 1);
    EXPECT_EQ(b_ivmask, 63);
    IV_CTRL* ctrl = host.pc.at<IV_CTRL>(0x2000, copy_layout::ctrl);
    EXPECT_EQ(ctrl->filter_mask, 63);
    // The key's word has the scan code in the high byte and the character in the low one: scan
    // 0x78 with character 0 gives 0x7800.
    EXPECT_EQ(host.pc.word(0x2000, copy_layout::key_table), 0x7800);

    // Found again without a look at setup.dat.
    std::remove("setup.dat");
    EXPECT_FALSE(install_fresh());
    EXPECT_EQ(last_result, 4);
    EXPECT_EQ(take_printed(), "Programmet var redan installerat\n");
}

TEST_F(Runs, AnIvinstalRefusalIsReportedWithItsCode) {
    ASSERT_TRUE(install_fresh());
    take_printed();
    // Hidden under a foreign hook on 09h, this process's own copy is still enabled.
    host.pc.set_vector(0x09, FarPtr{0, 0x5000});
    // No reset here: the refusal depends on this process still knowing its own copy.
    EXPECT_FALSE(stays_resident());
    EXPECT_EQ(last_result, 5);
    EXPECT_EQ(take_printed(), "\nFel IVINSTALL.   Felkod: 5\n");

    // The reset drops that knowledge and the foreign hook still hides the copy, so this run gets
    // as far as the allocation and reports its code.
    host.allocate_result = 8;
    EXPECT_FALSE(install_fresh());
    EXPECT_EQ(last_result, 8);
    EXPECT_EQ(take_printed(), "\nFel IVINSTALL.   Felkod: 8\n");
}

// The copy is started before the success lines are written: one that cannot run is a failed
// installation, with no banner, no hooked vector, and a block that a new attempt may enable.
TEST_F(Runs, ACopyThatCannotStartIsAFailedInstallationWithoutTheSuccessLines) {
    host.start_copy_result = 8;
    EXPECT_FALSE(install_fresh());
    EXPECT_EQ(last_result, 8);
    EXPECT_EQ(take_printed(), "\nFel IVINSTALL.   Felkod: 8\n");
    EXPECT_EQ(host.started_handler, tambres::handler);
    IV_VECTORS now;
    ivvecs(1, &now);
    EXPECT_EQ(now.pkeybd.segment, pc_bios_segment) << "no vector leads to the copy";
    EXPECT_EQ(AvInstallera(), 1);
    take_printed();

    host.start_copy_result = 0;
    ASSERT_TRUE(stays_resident()) << "the same block installs once its copy can run";
    EXPECT_EQ(take_printed(), banner);
}

TEST_F(Runs, RemovalReportsEachOfItsFourResults) {
    EXPECT_EQ(AvInstallera(), 1);
    EXPECT_EQ(take_printed(), "Hittar ej programmet som skall tas bort\n");

    ASSERT_TRUE(install_fresh());
    take_printed();
    IV_CTRL* ctrl = host.pc.at<IV_CTRL>(0x2000, copy_layout::ctrl);
    // Only the flag changes and the vectors still lead to the copy, so it is found but cannot be
    // disabled: 2, not 1.
    ctrl->enabled = 0;
    EXPECT_EQ(AvInstallera(), 2);
    EXPECT_EQ(take_printed(), "Kunde ej disabla programmet!\n");
    ctrl->enabled = 1;

    host.owners.clear();  // the release fails after the disabling
    EXPECT_EQ(AvInstallera(), 3);
    // \x86 is the letter å in the PC code page. A hex escape takes in every hex digit that
    // follows, so the text may go on directly only with a letter such as n.
    EXPECT_EQ(take_printed(), "Kunde ej ta bort programmet fr\x86n minnet!\n");
    EXPECT_EQ(AvInstallera(), 1) << "a disabled copy is no longer found";
    take_printed();

    ASSERT_TRUE(install_fresh());
    take_printed();
    EXPECT_EQ(AvInstallera(), 0);
    EXPECT_EQ(take_printed(), "\n Programmet avinstallerat \n");
}

TEST_F(Runs, TheCommandLineChoosesTheRun) {
    struct Case {
        std::vector<const char*> arguments;
        int status;
        std::string printed;
    };
    const std::string usage = "\n Programmet anropas p\x86 formen  TANGOLA [-r] !! \n";
    // Nothing is installed, so a case that chooses removal shows itself by status 1 and the
    // not-found line. Two arguments or more give the usage text with status 0, even when the first
    // is -r.
    const Case cases[] = {
        {{"-r"}, 1, "Hittar ej programmet som skall tas bort\n"},
        {{"-R"}, 1, "Hittar ej programmet som skall tas bort\n"},
        {{"-"}, 1, "Hittar ej programmet som skall tas bort\n"},
        {{"R"}, 1, "Hittar ej programmet som skall tas bort\n"},
        {{"r"}, 0, ""},
        {{"/r"}, 0, ""},
        {{""}, 0, ""},
        {{"-r", "x"}, 0, usage},
        {{"a", "b", "c"}, 0, usage},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("tambres2")};
        for (const char* a : c.arguments) argv.push_back(const_cast<char*>(a));
        // As in a real main, argv ends with a null pointer that argc leaves out: for "-r" the
        // vector has three entries and argc is 2.
        argv.push_back(nullptr);
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(tambres_main(static_cast<int>(argv.size() - 1), argv.data()), c.status);
        EXPECT_EQ(take_printed(), c.printed);
    }
}

}  // namespace
