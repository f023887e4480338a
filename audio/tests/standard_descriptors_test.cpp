// The six audio programs, in both builds, started with standard input, output
// or error closed: the first file a program opens would take the closed
// number, and what it prints would land in that file. Every file a run writes
// must come out as from a run with all three open, and every input unchanged;
// what was meant for a closed standard output is reported as a failed write.
// And none of the six can end by std::terminate when memory runs out.
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> written; // files the run creates
    std::vector<std::string> read;    // files it must leave as they are
};

class ClosedStandardDescriptors : public tb::AudioTest {
protected:
    // The program started with what closing says closed.
    tb::Run run_closed(const Case &c, const std::string &closing)
    {
        tb::RunSpec cmd;
        cmd.argv = {prog(c.program)};
        cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
        cmd.cwd = dir;
        cmd.closing = closing;
        cmd.timeout_seconds = 30;
        return tb::run(prog(c.program), cmd);
    }

    void expect_unharmed(const Case &c)
    {
        std::vector<std::string> inputs;
        for (const std::string &name : c.read)
            inputs.push_back(tb::read_file(path(name)));
        const tb::Run open_run = run_closed(c, "");
        std::vector<std::string> reference;
        for (const std::string &name : c.written) {
            reference.push_back(tb::read_file(path(name)));
            ::unlink(path(name).c_str());
        }
        for (const char *closing : {"0<&-", "1>&-", "2>&-", "0<&- 1>&-", "0<&- 1>&- 2>&-"}) {
            SCOPED_TRACE(c.program + " " + closing);
            const tb::Run r = run_closed(c, closing);
            const bool out_closed = std::string(closing).find("1>&-") != std::string::npos;
            if (out_closed && !open_run.out.empty()) {
                // What it meant to print had nowhere to go: said, as for any
                // failed write of standard output, never passed off as printed.
                EXPECT_EQ(r.status, 1) << r.err;
                // (a sanitizer may add its own report after the message)
                const std::string said = c.program + ": write error on standard output: Bad file descriptor\n";
                if (std::string(closing).find("2>&-") == std::string::npos) {
                    EXPECT_EQ(r.err.substr(0, said.size()), said);
                }
            } else {
                EXPECT_EQ(r.status, open_run.status) << r.out << r.err;
            }
            EXPECT_EQ(r.out, out_closed ? "" : open_run.out);
            for (std::size_t i = 0; i < c.written.size(); i++) {
                EXPECT_EQ(tb::read_file(path(c.written[i])), reference[i]) << c.written[i];
                ::unlink(path(c.written[i]).c_str());
            }
            for (std::size_t i = 0; i < c.read.size(); i++)
                EXPECT_EQ(tb::read_file(path(c.read[i])), inputs[i]) << c.read[i];
        }
    }

    void SetUp() override
    {
        tb::AudioTest::SetUp();
        if (IsSkipped())
            return;
        const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        tb::write_sound(path("a.wav"), wav16, 1, 8000, tb::test_signal(5000, 1, 1));
        tb::write_sound(path("b.wav"), wav16, 1, 8000, tb::test_signal(3000, 1, 2));
        tb::write_sound(path("st.wav"), wav16, 2, 8000, tb::test_signal(5000, 2, 3));
    }
};

TEST_P(ClosedStandardDescriptors, ChansplitListingNeverLandsInAnOutput)
{
    expect_unharmed({"chansplit", {"st.wav"}, {"st_00.wav", "st_01.wav"}, {"st.wav"}});
}

TEST_P(ClosedStandardDescriptors, ChanmergeAndAudjoinOutputsHoldOnlyTheAudio)
{
    expect_unharmed({"chanmerge", {"a.wav", "b.wav", "-o", "out.wav"}, {"out.wav"}, {"a.wav", "b.wav"}});
    // A failing run prints: its message must not land in an input either.
    expect_unharmed({"chanmerge", {"a.wav", "st.wav", "-o", "out.wav"}, {}, {"a.wav", "st.wav"}});
    expect_unharmed({"audjoin", {"a.wav", "b.wav", "out.wav"}, {"out.wav"}, {"a.wav", "b.wav"}});
}

TEST_P(ClosedStandardDescriptors, WavrescueOutputHoldsOnlyTheAudio)
{
    expect_unharmed({"wavrescue", {"st.wav", "out.w64"}, {"out.w64"}, {"st.wav"}});
}

TEST_P(ClosedStandardDescriptors, ReadersPrintNothingIntoTheirInputsAndKeepTheirStatus)
{
    expect_unharmed({"tagpeek", {"st.wav"}, {}, {"st.wav"}});
    expect_unharmed({"pcmdiff", {"a.wav", "a.wav"}, {}, {"a.wav"}}); // the same-names refusal
    expect_unharmed({"pcmdiff", {"a.wav", "b.wav"}, {}, {"a.wav", "b.wav"}});
}

// No allocation of theirs can throw std::bad_alloc: the programs call no
// function of the C++ library (operator new, std::__throw_*, exceptions), so
// that library is not even loaded. Memory that runs out reaches them only as a
// null from malloc, which every caller checks, or as libsndfile's own error.
TEST_P(ClosedStandardDescriptors, NothingCanThrowWhenMemoryRunsOut)
{
    for (const char *program : {"tagpeek", "chanmerge", "chansplit", "wavrescue", "pcmdiff", "audjoin"}) {
        const tb::Run r = tb::run("/usr/bin/nm", {"-D", "--undefined-only", prog(program)});
        ASSERT_EQ(r.status, 0) << program << "\n" << r.err;
        std::istringstream symbols(r.out);
        for (std::string kind, name; symbols >> kind >> name;)
            EXPECT_TRUE(name.rfind("_Z", 0) != 0 && name.rfind("__cxa_throw", 0) != 0 &&
                        name.rfind("__cxa_begin_catch", 0) != 0 && name.rfind("__gxx_personality", 0) != 0)
                << program << " calls " << name << " of the C++ library, which may throw std::bad_alloc";
    }
}

TB_AUDIO_BUILDS(ClosedStandardDescriptors);

} // namespace
