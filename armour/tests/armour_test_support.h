// What armorize and dearmor tests share: an independent Base64 writer of the
// armour format, the usage texts, and runs with failures injected.
#ifndef TOOLBELT_ARMOUR_TEST_SUPPORT_H
#define TOOLBELT_ARMOUR_TEST_SUPPORT_H

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "toolbelt_test.h"

namespace armour_test {

// Base64 of data in lines of 64 characters, each ended by CR LF, between the
// BEGIN and END lines of label when there is one.
inline std::string armour(const std::string &data, const std::string &label = "")
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            v |= static_cast<unsigned char>(data[i + 2]);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        text += i + 2 < data.size() ? alphabet[v & 63] : '=';
    }
    std::string body;
    for (std::size_t i = 0; i < text.size(); i += 64)
        body += (i ? "\r\n" : "") + text.substr(i, 64);
    body += "\r\n";
    if (label.empty())
        return body;
    return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

// A scratch folder for each test. A program that fails early leaves the rest
// of its standard input unread: the test sees that as a failed write, not a signal.
class ArmourTest : public tb::TempDirTest {
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        tb::TempDirTest::SetUp();
    }
};

// A run of program under the fault, with the fault-injection library preloaded.
inline tb::Run run_with_faults(const std::string &program, const std::vector<std::string> &args,
                               const tb::Fault &fault, const std::string &stdin_path = "")
{
    tb::RunSpec cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stdin_path = stdin_path;
    cmd.env = tb::fault_env(fault);
    return tb::run(program, cmd);
}

// Reading standard input fails with EIO from this offset on; the program's
// stream reads through the library so that its reads can fail.
inline tb::Fault stdin_fails_at(std::size_t offset)
{
    return tb::Fault{.call = "read", .nth = 1, .times = 0, .fd = 0, .offset = static_cast<long long>(offset),
                     .stdio = true};
}

// NSPR's option parser cannot make its state, as when memory runs out.
inline tb::Fault no_option_state() { return tb::Fault{.call = "PL_CreateOptState", .nth = 1}; }

// A tmpfs under dir with no room left: a filler file took every block.
inline std::string full_tmpfs(const std::string &dir)
{
    const std::string mnt = dir + "/full";
    if (!tb::mount_tmpfs(mnt, 64 * 1024))
        return "";
    std::FILE *f = std::fopen((mnt + "/filler").c_str(), "wb");
    std::string block(4096, 'x');
    while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0)
        ;
    if (f)
        std::fclose(f);
    return mnt;
}

} // namespace armour_test

#endif
