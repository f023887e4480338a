// bash completion: each program folder's completion file, sourced into bash as
// bash-completion would, completes a partial word as a user sees it.
#include <sys/stat.h>

#include "toolbelt_test.h"

namespace {

// Sources the file, then completes the last word of the command line through
// whatever the file registered for the command: a function, or compgen's own
// actions. Prints the candidates one per line, sorted. "bind" sets up line
// editing first, as in the interactive shell where a user completes, so that
// compgen reads "~" and variables such as $HOME in the word as that shell does.
constexpr const char driver[] = R"(
bind -v >/dev/null 2>&1
source "$1" || exit 3
cd "$2" || exit 3
shift 2
registered=$(complete -p "$1") || exit 4
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
if [[ $registered =~ -F\ ([^ ]+) ]]; then
    "${BASH_REMATCH[1]}" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
else
    opts=${registered#complete }
    opts=${opts% *}
    mapfile -t COMPREPLY < <(eval "compgen $opts -- \"\${COMP_WORDS[COMP_CWORD]}\"")
fi
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
exit 0
)";

class Completion : public tb::TempDirTest {
protected:
    void SetUp() override
    {
        tb::TempDirTest::SetUp();
        for (const char *name : {"take 1.wav", "B.FLAC", "mix.Ogg", "notes.txt", "-x", "old.w64"})
            tb::write_file(path(name), "");
        ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    }

    // The candidates for the last of words, completed by folder's completion file.
    std::string complete(const std::string &folder, const std::vector<std::string> &words,
                         const std::vector<std::string> &env = {})
    {
        tb::RunSpec cmd;
        cmd.env = env;
        cmd.argv = {"bash", "--norc", "--noprofile", "-c", driver, "driver",
                    std::string(TOOLBELT_SOURCE_DIR) + "/" + folder + "/completion.bash", dir};
        cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
        const tb::Run r = tb::run("/bin/bash", cmd);
        EXPECT_EQ(r.status, 0) << folder << ": " << r.err;
        EXPECT_EQ(r.err, "") << folder;
        return r.out;
    }
};

TEST_F(Completion, AudioProgramsOfferSoundFilesInAnyCaseAndFolders)
{
    const std::string sounds = "B.FLAC\nmix.Ogg\nold.w64\nsub\ntake 1.wav\n";
    for (const char *program : {"tagpeek", "chanmerge", "chansplit", "wavrescue", "pcmdiff", "audjoin"})
        EXPECT_EQ(complete("audio", {program, ""}), sounds) << program;
    EXPECT_EQ(complete("audio", {"chanmerge", "take 1.wav", "B.FLAC", "-o", "t"}), "take 1.wav\n");
    EXPECT_EQ(complete("audio", {"pcmdiff", "o"}), "old.w64\n");
    EXPECT_EQ(complete("audio", {"audjoin", "n"}), ""); // notes.txt is no sound file
}

// The word is completed as typed, "~" or $HOME left in place, and what it
// names is looked at where the shell reads it.
TEST_F(Completion, AudioProgramsOfferFoldersAndSoundFilesUnderTheHomeFolder)
{
    ASSERT_EQ(::mkdir(path("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("home/Music Folder").c_str(), 0755), 0);
    for (const char *name : {"home/Music Folder/a.wav", "home/Mutter.wav", "home/Muzak.txt"})
        tb::write_file(path(name), "");
    const std::vector<std::string> home = {"HOME=" + path("home")};
    for (const char *program : {"tagpeek", "chanmerge", "wavrescue"}) {
        EXPECT_EQ(complete("audio", {program, "~/Mu"}, home), "~/Music Folder\n~/Mutter.wav\n") << program;
        EXPECT_EQ(complete("audio", {program, "$HOME/Mu"}, home), "$HOME/Music Folder\n$HOME/Mutter.wav\n")
            << program;
    }
    EXPECT_EQ(complete("audio", {"pcmdiff", "~/Music Folder/"}, home), "~/Music Folder/a.wav\n");
    // As the other programs offer it.
    EXPECT_EQ(complete("fssizer", {"fssizer", "~/Mu"}, home), "~/Music Folder\n");
}

TEST_F(Completion, AudioOptionsAreTheDocumentedOnes)
{
    EXPECT_EQ(complete("audio", {"tagpeek", "--str-t"}), "--str-title\n");
    EXPECT_EQ(complete("audio", {"tagpeek", "--bext-orig"}),
              "--bext-orig-date\n--bext-orig-ref\n--bext-orig-time\n--bext-originator\n");
    EXPECT_EQ(complete("audio", {"tagpeek", "-"}),
              "--all\n--bext-coding-hist\n--bext-description\n--bext-orig-date\n--bext-orig-ref\n"
              "--bext-orig-time\n--bext-originator\n--bext-umid\n--help\n--str-album\n--str-artist\n"
              "--str-comment\n--str-copyright\n--str-date\n--str-license\n--str-title\n-h\n");
    EXPECT_EQ(complete("audio", {"chanmerge", "a.wav", "-"}), "-o\n");
}

TEST_F(Completion, OtherProgramsCompleteTheirOptionsAndOperands)
{
    EXPECT_EQ(complete("fssizer", {"fssizer", "-"}), "-V\n-b\n-d\n-e\n-h\n-i\n-v\n");
    EXPECT_EQ(complete("fssizer", {"fssizer", "-b", ""}), ""); // a size, not a file
    EXPECT_EQ(complete("fssizer", {"fssizer", "-v", ""}), "sub\n"); // directories only

    EXPECT_EQ(complete("bytegrid", {"bytegrid", "-de", "-gr"}),
              "-group-by-16-bits\n-group-by-32-bits\n-group-by-64-bits\n-group-by-8-bits\n");
    EXPECT_EQ(complete("bytegrid", {"bytegrid", "-iso", "--", "-"}), "-x\n"); // a file after "--"
    EXPECT_EQ(complete("bytegrid", {"bytegrid", "notes.txt", "-"}), "-x\n");  // and after a file

    EXPECT_EQ(complete("spoolgrab", {"spoolgrab", "-"}), "-p\n");
    EXPECT_EQ(complete("spoolgrab", {"spoolgrab", "-p", "no"}), "notes.txt\n");

    // "-?" is offered as it stands, not matched against the file "-x".
    EXPECT_EQ(complete("armour", {"dearmor", "-"}), "-?\n-h\n-i\n-o\n");
    EXPECT_EQ(complete("armour", {"armorize", "-"}), "-i\n-o\n-w\n");
    EXPECT_EQ(complete("armour", {"armorize", "-w", ""}), "c\n");
    EXPECT_EQ(complete("armour", {"armorize", "-i", "take"}), "take 1.wav\n");

    EXPECT_EQ(complete("linkstamp", {"linkstamp", "no"}), "notes.txt\n");
    EXPECT_EQ(complete("storefront", {"storefront", "x"}), ""); // left to readline's default
}

} // namespace
