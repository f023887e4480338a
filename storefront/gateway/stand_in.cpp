// A stand-in for the gateway library, libstorefront.so.2, which lies outside
// this suite: just enough to test the launcher against. It prints each argument
// it received on a line of its own, with what the launcher's exported UTF-8
// checks say of it, and returns the status given by "--exit N" (0 without it).
//   <index> <utf8 check> <control check> <argument bytes as received>
// "--log FILE" opens FILE, as a gateway opens its files, and writes the same
// lines into it; "--warn TEXT" prints TEXT on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

typedef int (*CheckFn)(const char *);

// Resolve a routine by name from the program that loaded us.
CheckFn exported(const char *name)
{
    CheckFn fn = reinterpret_cast<CheckFn>(dlsym(RTLD_DEFAULT, name));
    if (fn == nullptr)
        std::fprintf(stderr, "storefront stand-in: the launcher does not export %s\n", name);
    return fn;
}

} // namespace

int storefront_Main(int argc, const char **argv)
{
    CheckFn check_utf8_cstr = exported("check_utf8_cstr");
    CheckFn check_controls = exported("check_for_control_characters_cstr");
    if (check_utf8_cstr == nullptr || check_controls == nullptr)
        return 127;

    std::FILE *log = nullptr;
    for (int i = 0; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--log") == 0 && !(log = std::fopen(argv[i + 1], "w")))
            return 126;
    int status = 0;
    for (int i = 0; i < argc; i++) {
        std::printf("%d %d %d %s\n", i, check_utf8_cstr(argv[i]), check_controls(argv[i]), argv[i]);
        if (log)
            std::fprintf(log, "%d %d %d %s\n", i, check_utf8_cstr(argv[i]), check_controls(argv[i]), argv[i]);
        if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc)
            status = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--warn") == 0 && i + 1 < argc)
            std::fprintf(stderr, "%s\n", argv[i + 1]);
    }
    if (log && std::fclose(log) != 0)
        return 126;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "storefront stand-in: write error on standard output\n");
        return 1;
    }
    return status;
}
