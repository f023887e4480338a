// The examples shown in README.md and in the manual pages' EXAMPLES sections,
// read from the documents at test time and run against the built programs, so
// that a document which drifts from its program fails here.
//
// An example is a block of lines whose first line begins with a prompt: "$ "
// for any user, "# " for root. Each prompt line is a command (a line ending in
// a backslash goes on to the next); the lines up to the next prompt are what
// the command prints, standard output and error together, byte for byte. An
// output line ending in a backslash is one line broken to fit, and a lone
// "..." stands for output that the document leaves out. A block runs in one
// shell, in a scratch folder holding the files it names (made below, by name),
// with the programs of the build first in PATH. Every command must end with
// status 0, except one followed by "echo $?", which then shows its status.
//
// Manual pages are read as mandoc renders them, so an escape that renders
// wrong fails too.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

const std::string source_dir = TOOLBELT_SOURCE_DIR;
const std::string build_dir = TOOLBELT_BUILD_DIR;

// An example naming any of these runs once per build in tb::audio_builds.
const std::vector<std::string> audio_programs = {"tagpeek", "chanmerge", "chansplit",
                                                 "wavrescue", "pcmdiff", "audjoin"};

// output_shown is false when the document shows a lone "..." instead of output, so the output is
// not compared. as_root comes from a "# " prompt.
struct Command {
    std::string text;
    bool as_root = false;
    bool output_shown = true;
    std::string output;
};

// build stays empty until all_examples makes one instance of an audio example per build.
struct Example {
    std::string document; // "README.md" or "man/<page>.1"
    std::string name;     // test name
    std::vector<Command> commands;
    std::string build;    // "baseline", "x86-64-v3", or empty for no audio program
};

// What a failing test names: the document and the example's first command.
void PrintTo(const Example &ex, std::ostream *os)
{
    *os << ex.document << ": " << (ex.commands.empty() ? std::string() : ex.commands[0].text);
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// getline drops the last newline, so "a\nb\n" gives two lines with no empty third one, and empty
// text gives none.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The space is required, so lines such as "#include" or "$HOME/x" count as output, not commands.
bool is_prompt(const std::string &line) { return starts_with(line, "$ ") || starts_with(line, "# "); }

// The commands of one block, or none when it is not an example.
std::vector<Command> parse_block(const std::vector<std::string> &lines)
{
    std::vector<Command> commands;
    // A ```sh block without a leading prompt holds instructions rather than an example, and yields
    // nothing.
    if (lines.empty() || !is_prompt(lines[0]))
        return commands;
    std::vector<std::string> shown;
    // The collected lines are attached to the last command. Since the first line is a prompt, no
    // output can come before a command.
    auto finish = [&] {
        if (commands.empty())
            return;
        Command &c = commands.back();
        // Only a "..." standing alone hides output; a "..." among other lines is compared as
        // written.
        if (shown.size() == 1 && shown[0] == "...") {
            c.output_shown = false;
        } else {
            std::string out;
            for (std::size_t i = 0; i < shown.size(); i++) {
                // A line ending in a backslash joins the next without a newline, except the last
                // line, whose backslash is kept. Worked: "one \", "two", "" gives "one " + "two\n"
                // + "\n" = "one two\n\n".
                if (ends_with(shown[i], "\\") && i + 1 < shown.size())
                    out += shown[i].substr(0, shown[i].size() - 1);
                else
                    out += shown[i] + "\n";
            }
            c.output = out;
        }
        shown.clear();
    };
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (!is_prompt(lines[i])) {
            shown.push_back(lines[i]);
            continue;
        }
        finish();
        Command c;
        c.as_root = lines[i][0] == '#';
        c.text = lines[i].substr(2);
        // The backslash and the newline are kept, so the shell reads the same continuation the
        // document shows.
        while (ends_with(c.text, "\\") && i + 1 < lines.size())
            c.text += "\n" + lines[++i];
        commands.push_back(c);
    }
    // This stores the output that follows the last command.
    finish();
    return commands;
}

// The result is the first run of letters and digits, so "`tagpeek` reads tags" gives "tagpeek". A
// heading without any gives "".
std::string first_word(const std::string &heading)
{
    std::string word;
    for (char ch : heading) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            word += ch;
        else if (!word.empty())
            break;
    }
    return word;
}

// The ```sh blocks of the README, named for the heading they stand under.
std::vector<Example> readme_examples()
{
    std::vector<Example> found;
    // This names blocks that come before any "### " heading.
    std::string heading = "intro";
    std::vector<std::string> block;
    bool in_block = false;
    for (const std::string &line : split_lines(tb::read_file(source_dir + "/README.md"))) {
        if (in_block) {
            if (line == "```") {
                in_block = false;
                std::vector<Command> commands = parse_block(block);
                if (!commands.empty())
                    found.push_back({"README.md", "README_" + heading, commands, ""});
            } else {
                block.push_back(line);
            }
        } else if (line == "```sh") {
            in_block = true;
            block.clear();
        } else if (starts_with(line, "### ")) {
            heading = first_word(line.substr(4));
        }
    }
    return found;
}

std::string decode_html(const std::string &html)
{
    std::string text;
    for (std::size_t i = 0; i < html.size(); i++) {
        if (html[i] == '<') {
            // A '<' without a closing '>' ends the text.
            i = html.find('>', i);
            if (i == std::string::npos)
                break;
        } else if (html[i] == '&') {
            std::size_t end = html.find(';', i);
            std::string entity = html.substr(i + 1, end - i - 1);
            i = end;
            if (entity == "amp")
                text += '&';
            else if (entity == "lt")
                text += '<';
            else if (entity == "gt")
                text += '>';
            else if (entity == "quot")
                text += '"';
            else if (entity == "apos")
                text += '\'';
            else if (!entity.empty() && entity[0] == '#') {
                // "#x" starts a hex reference and "#" alone a decimal one. Worked: "#x00E9" gives
                // 0xE9, below 0x800, so two bytes: 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
                unsigned long cp = entity[1] == 'x' ? std::stoul(entity.substr(2), nullptr, 16)
                                                    : std::stoul(entity.substr(1));
                if (cp < 0x80) {
                    text += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    text += static_cast<char>(0xC0 | (cp >> 6));
                    text += static_cast<char>(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    text += static_cast<char>(0xE0 | (cp >> 12));
                    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    text += static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    text += static_cast<char>(0xF0 | (cp >> 18));
                    text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    text += static_cast<char>(0x80 | (cp & 0x3F));
                }
            } else {
                text += "&" + entity + ";"; // unknown: left as it stands, so that it cannot match
            }
        } else {
            text += html[i];
        }
    }
    return text;
}

std::vector<std::string> manual_pages()
{
    std::vector<std::string> pages;
    if (DIR *d = ::opendir((source_dir + "/man").c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (ends_with(name, ".1"))
                pages.push_back(name);
        }
        ::closedir(d);
    }
    // Sorting gives a fixed order and fixed instance numbering whatever order readdir returns. A
    // missing man folder gives no pages.
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The preformatted blocks of a page's EXAMPLES section, as mandoc renders them.
std::vector<std::vector<std::string>> page_example_blocks(const std::string &page)
{
    tb::Run r = tb::run(TOOLBELT_MANDOC, {"-T", "html", "-O", "fragment", source_dir + "/man/" + page});
    std::vector<std::vector<std::string>> blocks;
    // The section is found by its id attribute; a page without it yields no blocks.
    std::size_t at = r.out.find("id=\"EXAMPLES\"");
    if (at == std::string::npos)
        return blocks;
    // The section ends at whichever comes first, its closing tag or the next h1. If neither is
    // found, end is npos and every later <pre> is taken.
    const std::size_t end = std::min(r.out.find("</section>", at), r.out.find("<h1", at + 1));
    while ((at = r.out.find("<pre>", at)) < end) {
        const std::size_t close = r.out.find("</pre>", at);
        // Adding 5 skips "<pre>" itself.
        std::string html = r.out.substr(at + 5, close - at - 5);
        // mandoc's HTML breaks before each indented line of a preformatted
        // block, where a terminal shows the line alone: drop those breaks.
        for (std::size_t br; (br = html.find("<br/>\n")) != std::string::npos;)
            html.erase(br, 6);
        std::string text = decode_html(html);
        // This drops the newline before </pre>. Otherwise a text ending in "\n\n" would give a
        // trailing empty line that parse_block expects as output.
        if (ends_with(text, "\n"))
            text.pop_back();
        blocks.push_back(split_lines(text));
        // The search continues after this block, so each <pre> is read once.
        at = close;
    }
    return blocks;
}

std::vector<Example> page_examples()
{
    std::vector<Example> found;
    for (const std::string &page : manual_pages()) {
        // Stripping ".1" gives tests named "<page>_1".
        const std::string base = page.substr(0, page.size() - 2);
        for (const auto &block : page_example_blocks(page)) {
            std::vector<Command> commands = parse_block(block);
            if (!commands.empty())
                found.push_back({"man/" + page, base + "_1", commands, ""});
        }
    }
    return found;
}

bool names_word(const std::string &text, const std::string &word)
{
    auto is_name_char = [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.';
    };
    // Every occurrence is checked, not only the first. The word counts only where no letter,
    // digit, '_', '-' or '.' touches it, except a '.' that is itself followed by a non-name
    // character or the end. So "a.wav" is not found in "data.wav", "take1" is not found in
    // "take1.wav", but "take1.wav." at the end of a sentence names take1.wav.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !is_name_char(text[at - 1]);
        const std::size_t after = at + word.size();
        const bool behind = after == text.size() || !is_name_char(text[after]) ||
                            (text[after] == '.' && (after + 1 == text.size() || !is_name_char(text[after + 1])));
        if (before && behind)
            return true;
    }
    return false;
}

std::string all_commands(const Example &ex)
{
    std::string text;
    // Each command ends in a newline, so a name at the end of one command is still bounded for
    // names_word.
    for (const Command &c : ex.commands)
        text += c.text + "\n";
    return text;
}

// Every example, with one instance for each build of the audio programs
// wherever an example runs one by its name.
std::vector<Example> all_examples()
{
    std::vector<Example> found = readme_examples();
    for (Example &ex : page_examples())
        found.push_back(ex);
    std::vector<Example> runs;
    std::vector<std::string> names;
    for (Example ex : found) {
        std::string name = ex.name;
        // Names already taken get "_2", "_3" and so on: three blocks under one heading become
        // README_x, README_x_2 and README_x_3.
        for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); n++)
            name = ex.name + "_" + std::to_string(n);
        names.push_back(name);
        ex.name = name;
        const std::string text = all_commands(ex);
        bool audio = false;
        for (const std::string &p : audio_programs)
            audio = audio || names_word(text, p);
        // An example that names x86-64-v3 chooses its build by path itself, so it runs once.
        if (!audio || text.find("x86-64-v3") != std::string::npos) {
            runs.push_back(ex);
            continue;
        }
        for (const std::string &build : tb::audio_builds) {
            Example b = ex;
            b.build = build;
            // The second suffix uses underscores, as a test name may hold only letters, digits and
            // underscores.
            b.name = name + "_" + (build == "baseline" ? std::string("baseline") : std::string("x86_64_v3"));
            runs.push_back(b);
        }
    }
    return runs;
}

// ---- The files the examples name, made fresh for each run ----

std::string base64(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // n is the number of bytes in this group, 1 to 3; missing bytes are read as zero.
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; k++)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; k++)
            out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
        // A newline follows every 48 input bytes, which is 64 characters, except after the final
        // group.
        if ((i + 3) % 48 == 0 && i + 3 < bytes.size())
            out += '\n';
    }
    // The trailing newline puts the END line on a line of its own.
    return out + "\n";
}

void write_mono(const std::string &path, std::size_t frames, unsigned seed)
{
    tb::write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, tb::test_signal(frames, 1, seed));
}

// take1.wav, take1.flac and joined.wav share this signal, and joined.wav is it followed by
// take1_short_signal, so a join example's output matches.
std::vector<double> take1_signal() { return tb::test_signal(4410, 2, 7); }
std::vector<double> take1_short_signal() { return tb::test_signal(1470, 2, 8); }

// A WAV file that grew past 4 GiB: its 32-bit sizes have wrapped. Sparse but
// for the header and some audio at the start.
void write_grown_wav(const std::string &path)
{
    // RIFF stores numbers little-endian.
    auto le16 = [](unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
    auto le32 = [&](std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
    // The file is 4 GiB plus 16384 audio bytes plus the 44-byte header.
    const std::uint64_t size = (4ull << 30) + 4 * 4096 + 44;
    // The fmt body is PCM (1), 2 channels, 44100 Hz, 176400 bytes per second, 4-byte frames and 16
    // bits.
    const std::string fmt = le16(1) + le16(2) + le32(44100) + le32(44100 * 4) + le16(4) + le16(16);
    // Cast to 32 bits the sizes wrap: size-8 = 4 GiB + 16420 becomes 16420, and size-44 becomes
    // 16384.
    const std::string header = "RIFF" + le32(static_cast<std::uint32_t>(size - 8)) + "WAVEfmt " + le32(16) + fmt +
                               "data" + le32(static_cast<std::uint32_t>(size - 44));
    tb::write_file(path, header + tb::random_bytes(4 * 4096, 3));
    // truncate extends the file past the written bytes without writing them, leaving the rest as a
    // hole where the file system supports one.
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("truncate " + path);
}

// A tree whose size estimate is the same on every architecture: folders,
// empty files, sparse files (no blocks allocated) and links, on a tmpfs.
void write_tree(const std::string &root, int files)
{
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/src").c_str(), 0755);
    ::mkdir((root + "/doc").c_str(), 0755);
    tb::write_file(root + "/README", "");
    for (int i = 0; i < files; i++) {
        const std::string f = root + "/src/part" + std::to_string(i) + ".c";
        tb::write_file(f, "");
        // A part truncated to 1 MiB from empty has a size but no allocated blocks, which keeps the
        // estimate the same everywhere.
        if (::truncate(f.c_str(), 1 << 20) != 0)
            throw std::runtime_error("truncate " + f);
    }
    if (::symlink("../src/part0.c", (root + "/doc/part0.c").c_str()) != 0)
        throw std::runtime_error("symlink in " + root);
}

// tmpfs, root and mail_spool make a run skip without root; disk_5gib makes it skip without 5 GiB
// free.
enum class Needs { nothing, tmpfs, root, mail_spool, disk_5gib };

// A name beginning with '/' is matched by plain search; any other name is matched with names_word.
struct Fixture {
    const char *name; // a file the examples name, or a path that they reach
    Needs needs;
    std::function<void(const std::string &dir)> make; // dir: the scratch folder
};

const std::vector<Fixture> &fixtures()
{
    // The table is built on first use and kept.
    static const std::vector<Fixture> table = {
        {"take3.wav", Needs::nothing,
         [](const std::string &d) {
             tb::SoundMeta meta;
             meta.has_bext = true;
             std::snprintf(meta.bext.description, sizeof meta.bext.description, "%s", "Morning interview, take 3");
             meta.strings = {{SF_STR_TITLE, "Interview"}};
             tb::write_sound(d + "/take3.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000,
                             tb::test_signal(4800, 1, 3), &meta);
         }},
        {"left.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/left.wav", 4410, 1); }},
        {"right.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/right.wav", 3000, 2); }},
        {"a.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/a.wav", 1000, 3); }},
        {"b.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/b.wav", 1000, 4); }},
        {"c.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/c.wav", 1000, 5); }},
        {"d.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/d.wav", 1000, 6); }},
        {"intro.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/intro.wav", 2000, 7); }},
        {"interview.flac", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/interview.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100,
                             tb::test_signal(8000, 1, 8));
         }},
        {"outro.wav", Needs::nothing, [](const std::string &d) { write_mono(d + "/outro.wav", 2000, 9); }},
        {"both.flac", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/both.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                             tb::test_signal(4410, 2, 10));
         }},
        {"take.wav", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
                             tb::test_signal(4410, 2, 11));
         }},
        {"take.flac", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                             tb::test_signal(4410, 2, 11));
         }},
        {"take1.wav", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/take1.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, take1_signal());
         }},
        {"take1.flac", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/take1.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, take1_signal());
         }},
        {"take1-short.flac", Needs::nothing,
         [](const std::string &d) {
             tb::write_sound(d + "/take1-short.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                             take1_short_signal());
         }},
        {"joined.wav", Needs::nothing,
         [](const std::string &d) {
             std::vector<double> s = take1_signal(), tail = take1_short_signal();
             s.insert(s.end(), tail.begin(), tail.end());
             tb::write_sound(d + "/joined.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, s);
         }},
        {"session.wav", Needs::disk_5gib, [](const std::string &d) { write_grown_wav(d + "/session.wav"); }},
        {"concert.wav", Needs::disk_5gib, [](const std::string &d) { write_grown_wav(d + "/concert.wav"); }},
        {"hello.txt", Needs::nothing,
         [](const std::string &d) { tb::write_file(d + "/hello.txt", "Hello, world!\n\tand a second line\n"); }},
        {"firmware.bin", Needs::nothing,
         [](const std::string &d) { tb::write_file(d + "/firmware.bin", tb::random_bytes(5000, 12)); }},
        {"note.txt", Needs::nothing,
         [](const std::string &d) { tb::write_file(d + "/note.txt", "toolbelt armour demo\n"); }},
        {"cert.der", Needs::nothing,
         [](const std::string &d) { tb::write_file(d + "/cert.der", tb::random_bytes(900, 13)); }},
        {"blob.bin", Needs::nothing,
         [](const std::string &d) { tb::write_file(d + "/blob.bin", tb::random_bytes(10000, 14)); }},
        {"cert.pem", Needs::nothing,
         [](const std::string &d) {
             tb::write_file(d + "/cert.pem", "-----BEGIN CERTIFICATE-----\n" + base64(tb::random_bytes(900, 13)) +
                                                 "-----END CERTIFICATE-----\n");
         }},
        {"project", Needs::tmpfs, [](const std::string &d) { write_tree(d + "/project", 12); }},
        {"data", Needs::tmpfs, [](const std::string &d) { write_tree(d + "/data", 40); }},
        {"brick", Needs::root,
         [](const std::string &d) {
             const std::string brick = d + "/brick";
             ::mkdir(brick.c_str(), 0755);
             const unsigned char gfid[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                             0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
             // "trusted." attributes need root, which is why this fixture is marked Needs::root.
             if (::setxattr(brick.c_str(), "trusted.gfid", gfid, sizeof gfid, 0) != 0)
                 throw std::runtime_error("setxattr trusted.gfid on " + brick);
             tb::write_file(brick + "/notes.txt", "notes\n");
         }},
        // The mail spool and the home folders, bind-mounted over /var/mail and
        // /home in a mount namespace of the run's own.
        {"/var/mail/", Needs::mail_spool,
         [](const std::string &d) {
             // Parents come before children, so each mkdir finds its parent.
             for (const char *sub : {"/spool", "/spool/var-mail", "/spool/home", "/spool/home/alice",
                                     "/spool/home/alice/mail"})
                 ::mkdir((d + sub).c_str(), 0755);
             // The message is in mbox form: a "From " line opens it and a blank line ends it.
             tb::write_file(d + "/spool/var-mail/alice",
                            "From bob@example.org Mon Dec  7 09:00:00 2026\nSubject: hello\n\nHello, Alice.\n\n");
         }},
    };
    return table;
}

// nothing and disk_5gib give no text, since neither skips for lack of root.
std::string needs_text(Needs needs)
{
    switch (needs) {
    case Needs::tmpfs:
        return "needs root: the sizes shown are those of a tmpfs, which the test mounts";
    case Needs::root:
        return "needs root: the example sets \"trusted.\" attributes";
    case Needs::mail_spool:
        return "needs root: the example's inbox lies in /var/mail, laid out in a mount namespace";
    default:
        return "";
    }
}

class DocumentExample : public ::testing::TestWithParam<Example> {
protected:
    // dir is the scratch root; work is where the commands run and results holds the script, each
    // command's output and its status.
    std::string dir, work, results;
    bool mounted = false;
    void SetUp() override
    {
        dir = tb::make_temp_dir();
        work = dir + "/w";
        results = dir + "/r";
        ::mkdir(work.c_str(), 0755);
        ::mkdir(results.c_str(), 0755);
    }
    void TearDown() override
    {
        // Unmounting first lets remove_tree delete the tmpfs mount point and what lay under it.
        if (mounted)
            tb::unmount(work);
        tb::remove_tree(dir);
    }
};

std::string shell_quote(const std::string &s)
{
    // Each quote becomes '\'', which closes the quoting, adds an escaped quote and reopens, so
    // "it's" becomes 'it'\''s'.
    std::string q = "'";
    for (char ch : s)
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

TEST_P(DocumentExample, RunsAsShown)
{
    const Example &ex = GetParam();
    const std::string text = all_commands(ex);
    const std::string vector_dir = build_dir + "/bin/x86-64-v3";
    // The vector build is needed both by instances made for it and by examples that name its
    // folder.
    if ((ex.build == "x86-64-v3" || text.find("x86-64-v3") != std::string::npos) && !tb::file_exists(vector_dir))
        GTEST_SKIP() << "this build has no vector build (x86-64 only)";
    for (const Command &c : ex.commands)
        if (c.as_root && !tb::is_root())
            GTEST_SKIP() << "needs root: the example's prompt is #";
    // An example naming a program left out of this build cannot run.
    for (const char *program : {"linkstamp"})
        if (tb::left_out(program) && names_word(text, program))
            GTEST_SKIP() << program << " is left out of this build";

    std::vector<const Fixture *> used;
    bool on_tmpfs = false, spool = false;
    for (const Fixture &f : fixtures()) {
        // A fixture is made only when the commands name it, so each run builds just the files it
        // uses.
        if (!names_word(text, f.name) && !(f.name[0] == '/' && text.find(f.name) != std::string::npos))
            continue;
        // disk_5gib is not skipped here; its free space is checked once work exists and any tmpfs
        // is mounted.
        if (f.needs != Needs::nothing && f.needs != Needs::disk_5gib && !tb::is_root())
            GTEST_SKIP() << needs_text(f.needs);
        on_tmpfs = on_tmpfs || f.needs == Needs::tmpfs;
        spool = spool || f.needs == Needs::mail_spool;
        used.push_back(&f);
    }
    if (on_tmpfs) {
        // The 64 MiB tmpfs over work gives the same sizes on every machine.
        ASSERT_TRUE(tb::mount_tmpfs(work, 64u << 20)) << work;
        mounted = true;
    }
    for (const Fixture *f : used) {
        if (f->needs == Needs::disk_5gib) {
            struct statvfs fs {};
            ASSERT_EQ(::statvfs(work.c_str(), &fs), 0);
            // f_bavail times f_frsize is the space free to an unprivileged user.
            if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < (5ull << 30))
                GTEST_SKIP() << "needs about 5 GiB free in " << work << " for the salvaged copy";
        }
        // The spool fixture gets dir, since its folders are bind-mounted over /var/mail and /home
        // rather than read from work.
        f->make(f->needs == Needs::mail_spool ? dir : work);
    }
    // A link to the build, for the examples that run a program from the
    // checkout by its path.
    ASSERT_EQ(::symlink(build_dir.c_str(), (work + "/build").c_str()), 0);

    // One shell for the whole block, so that the working folder, variables
    // and "$?" carry from one command to the next as they do for a user.
    std::string script;
    // Status 97 marks a setup failure, told apart from an example's own failures below.
    if (spool)
        script += "mount --bind " + shell_quote(dir + "/spool/var-mail") + " /var/mail || exit 97\n" +
                  "mount --bind " + shell_quote(dir + "/spool/home") + " /home || exit 97\n";
    script += "cd " + shell_quote(work) + " || exit 97\n";
    for (std::size_t i = 0; i < ex.commands.size(); i++) {
        const std::string out = shell_quote(results + "/" + std::to_string(i));
        // Braces let one redirection cover a multi-line command. (exit $st) restores $?, so a
        // following "echo $?" prints it. Worked: "false" leaves an empty output file, a status
        // file holding "1\n", and makes the next "echo $?" print 1.
        script += "{ " + ex.commands[i].text + "\n} >" + out + " 2>&1\n" + "st=$?; echo $st >" + out +
                  ".status; (exit $st)\n";
    }
    tb::write_file(results + "/script", script);

    // The build's programs come first, and the vector folder goes ahead of them for an x86-64-v3
    // instance.
    std::string path = build_dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (ex.build == "x86-64-v3")
        path = vector_dir + ":" + path;
    tb::RunSpec cmd;
    cmd.argv = {"bash", results + "/script"};
    std::string shell = "/bin/bash";
    if (spool) {
        // unshare --mount runs the script in its own mount namespace, so the bind mounts reach
        // only this run.
        cmd.argv = {"unshare", "--mount", "bash", results + "/script"};
        shell = "/usr/bin/unshare";
    }
    cmd.stdin_path = "/dev/null";
    cmd.clean_env = true;
    // A clean environment with stdin from /dev/null, the C locale and UTC makes output the same on
    // every machine.
    cmd.env = {"PATH=" + path, "LC_ALL=C", "TZ=UTC",
               spool ? "HOME=/home/alice" : "HOME=" + work, spool ? "USER=alice" : "USER=user"};
    cmd.timeout_seconds = 600;
    tb::Run r = tb::run(shell, cmd);
    ASSERT_FALSE(r.timed_out);
    ASSERT_NE(r.status, 97) << "the example's folders could not be set up: " << r.out << r.err;

    for (std::size_t i = 0; i < ex.commands.size(); i++) {
        const Command &c = ex.commands[i];
        const std::string out = results + "/" + std::to_string(i);
        SCOPED_TRACE(ex.document + ": " + c.text);
        // The status file is missing when an earlier command ended the shell, for example by exit.
        ASSERT_TRUE(tb::file_exists(out + ".status")) << "the block stopped before this command";
        if (c.output_shown) {
            EXPECT_EQ(tb::read_file(out), c.output);
        }
        // A command whose status the next "echo $?" shows may end non-zero.
        const bool status_shown = i + 1 < ex.commands.size() && ex.commands[i + 1].text == "echo $?";
        if (!status_shown) {
            EXPECT_EQ(tb::read_file(out + ".status"), "0\n") << "output:\n" << tb::read_file(out);
        }
    }
}

// Characters other than letters and digits become '_', the only other character a test name may
// hold.
INSTANTIATE_TEST_SUITE_P(Documents, DocumentExample, ::testing::ValuesIn(all_examples()),
                         [](const ::testing::TestParamInfo<Example> &info) {
                             std::string name;
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The extraction itself: every document that shows examples yields them, so
// that a change of layout cannot leave them untested.
TEST(DocumentExamples, AreFoundInTheReadmeAndEveryPageThatShowsThem)
{
    std::vector<Example> found = readme_examples();
    // The README is expected to yield at least 12 examples.
    EXPECT_GE(found.size(), 12u) << "README.md";
    for (const std::string &page : manual_pages()) {
        const std::string source = tb::read_file(source_dir + "/man/" + page);
        // Only pages whose source has an EXAMPLES section must yield blocks.
        if (source.find(".SH EXAMPLES") == std::string::npos)
            continue;
        const auto blocks = page_example_blocks(page);
        EXPECT_FALSE(blocks.empty()) << page;
        for (const auto &block : blocks)
            EXPECT_FALSE(parse_block(block).empty()) << page << ": a block in EXAMPLES without a prompt";
    }
}

TEST(DocumentExamples, ParseIntoCommandsOutputAndStatus)
{
    // Worked: the first command joins "one \" and "two" into "one two\n", then adds "\n" for the
    // empty line. "..." hides the second command's output, and "1" becomes the third command's
    // output.
    std::vector<Command> c = parse_block({"$ a \\", "  b", "one \\", "two", "", "# c", "...", "$ echo $?", "1"});
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].text, "a \\\n  b");
    EXPECT_FALSE(c[0].as_root);
    EXPECT_EQ(c[0].output, "one two\n\n");
    EXPECT_TRUE(c[1].as_root);
    EXPECT_FALSE(c[1].output_shown);
    EXPECT_EQ(c[2].output, "1\n");
    EXPECT_TRUE(parse_block({"./build.sh   # no prompt: instructions, not an example"}).empty());
    EXPECT_EQ(decode_html("<b>caf&#x00E9;</b> &lt;&amp;&gt; &quot;x&quot;"), "caf\xc3\xa9 <&> \"x\"");
}

} // namespace
