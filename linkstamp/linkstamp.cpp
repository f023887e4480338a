// linkstamp: record, on a file of a brick, the parent directory's identifier
// and the base name under which it is linked, in a hashed extended attribute.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include "brick_calls.h"
#include "stamp_record.h"
#include "standard_descriptors.h"

namespace {

constexpr int failure_status = -1; // seen by the caller as 255
constexpr nlink_t max_hard_links = 500;
constexpr const char gfid_key[] = "trusted.gfid";

constexpr const char usage_text[] = "Usage: linkstamp <file-path>\n";
constexpr const char invalid_path_text[] = "Invalid File Path\n";
constexpr const char too_many_links_format[] = "Number of Hardlink support exceeded. max=%d\n";
constexpr const char no_parent_gfid_format[] = "Failed to get GFID of parent directory. dir=%s\n";
constexpr const char bad_parent_gfid_format[] = "Failed to format GFID of parent directory. dir=%s GFID=%.16s\n";
constexpr const char already_exists_text[] = "Xattr already exists, ignoring..";
constexpr const char set_failed_format[] = "Failed to set gfid2path xattr. errno=%d\n error=%s";
constexpr const char success_format[] = "Success. file=%s key=%s value=%s\n";

struct StampState {
    const char *path = nullptr; // as given, and as reported
    struct stat status{};
    PathParts parts;
    StampRecord record;
};

int usage()
{
    std::fputs(usage_text, stderr);
    return failure_status;
}

// A path must exist and end in a name a link can have. With trailing
// slashes it must also be a folder, or a link to one, as the system reads it.
bool check_path(StampState &st)
{
    if (!names_a_link(st.path) || brick_lstat(st.path, &st.status) != 0) {
        std::fputs(invalid_path_text, stderr);
        return false;
    }
    return true;
}

// The status that counts is that of the entry the record names: through
// trailing slashes the path's own was a link's target's.
bool check_entry(StampState &st)
{
    if (std::strcmp(st.parts.entry, st.path) == 0)
        return true;
    if (brick_lstat(st.parts.entry, &st.status) != 0) {
        std::fputs(invalid_path_text, stderr);
        return false;
    }
    return true;
}

// Applies to every kind of file, directories included.
bool check_link_count(const StampState &st)
{
    if (st.status.st_nlink >= max_hard_links) {
        std::fprintf(stderr, too_many_links_format, static_cast<int>(max_hard_links));
        return false;
    }
    return true;
}

bool find_parent_and_name(StampState &st)
{
    if (!split_path(st.path, st.parts)) {
        std::fprintf(stderr, "linkstamp: %s\n", std::strerror(ENOMEM));
        return false;
    }
    return true;
}

// Read from the folder that holds the entry: a parent that is a symbolic
// link would otherwise give the link's own identifier.
bool read_parent_gfid(StampState &st)
{
    ssize_t got = brick_lgetxattr(st.parts.holder, gfid_key, st.record.parent_gfid, gfid_size);
    if (got != static_cast<ssize_t>(gfid_size)) {
        std::fprintf(stderr, no_parent_gfid_format, st.parts.parent);
        return false;
    }
    return true;
}

bool make_record(StampState &st)
{
    switch (build_record(st.record, st.parts.base)) {
    case RecordResult::ok:
        return true;
    case RecordResult::unformattable_gfid:
        // The raw bytes are printed as text up to the first zero, never past
        // the 16 of the identifier.
        std::fprintf(stderr, bad_parent_gfid_format, st.parts.parent,
                     reinterpret_cast<const char *>(st.record.parent_gfid));
        return false;
    case RecordResult::name_too_long:
        std::fputs(invalid_path_text, stderr);
        return false;
    }
    return false;
}

// On the entry itself, never through a symbolic link. XATTR_CREATE: an
// attribute already there is never replaced, and counts as done.
int store_record(const StampState &st)
{
    const StampRecord &r = st.record;
    if (brick_lsetxattr(st.parts.entry, r.key, r.value, std::strlen(r.value), XATTR_CREATE) == 0) {
        std::printf(success_format, st.path, r.key, r.value);
        return 0;
    }
    int error = errno;
    if (error == EEXIST) {
        std::puts(already_exists_text);
        return 0;
    }
    std::fprintf(stderr, set_failed_format, error, std::strerror(error));
    return failure_status;
}

int tag_path(StampState &st)
{
    if (!check_path(st) || !find_parent_and_name(st) || !check_entry(st) || !check_link_count(st))
        return failure_status;
    if (!read_parent_gfid(st) || !make_record(st))
        return failure_status;
    return store_record(st);
}

// The attribute may be stored, but a run whose report was lost does not end
// as a success.
int finish_output(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "linkstamp: write error on standard output: %s\n", std::strerror(errno));
        return failure_status;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return failure_status;
    if (argc != 2)
        return usage();
    StampState st;
    st.path = argv[1];
    int status = tag_path(st);
    free_path_parts(st.parts);
    return finish_output(status);
}
