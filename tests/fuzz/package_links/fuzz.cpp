// Update packages built from a short description, so the fuzzer explores which folders,
// files and links a package holds rather than the bytes of tar headers. One entry a line:
//
//   d PATH            a folder
//   f PATH<TAB>DATA   a file
//   l PATH<TAB>TARGET a symbolic link
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include "package/unpack_check.h"

namespace {

// One line of the description. `value` is a file's data or a link's target; it is empty when the
// line has no tab, and write_tar ignores it for a folder.
struct Entry {
    char type;
    std::string path;
    std::string value;
};

std::vector<Entry> entries_of(std::string_view text) {
    std::vector<Entry> entries;
    // Skipped lines do not count towards the 64, which stays below the 256 entries
    // unpack_and_check lets a package have.
    while (!text.empty() && entries.size() < 64) {
        // Without a line break find() gives npos, which min turns into the rest of the text; the
        // min below then keeps remove_prefix within bounds.
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.size() < 3 || line[1] != ' ' ||
            std::string_view("dfl").find(line[0]) == std::string_view::npos)
            continue;
        const std::string_view rest = line.substr(2);
        // Only the first tab splits: "l a<TAB>b" gives path "a" and value "b", and further tabs
        // stay in the value.
        const size_t tab = std::min(rest.find('\t'), rest.size());
        const std::string_view path = rest.substr(0, tab);
        const std::string_view value =
            tab < rest.size() ? rest.substr(tab + 1) : std::string_view();
        // Paths and targets reach libarchive as C strings, which a NUL would cut short. The same
        // test also drops files whose data holds one.
        if (path.empty() || path.find('\0') != std::string_view::npos ||
            value.find('\0') != std::string_view::npos)
            continue;
        entries.push_back({line[0], std::string(path), std::string(value)});
    }
    return entries;
}

void write_tar(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, file.c_str());
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, 0755);
        if (e.type == 'd') {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else if (e.type == 'l') {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.value.c_str());
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size goes into the tar header, so it must be set before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.value.size()));
        }
        // An entry whose header is not taken cleanly gets no data, and the loop goes on with the
        // next one.
        if (archive_write_header(a, entry) == ARCHIVE_OK && e.type == 'f')
            archive_write_data(a, e.value.data(), e.value.size());
        archive_entry_free(entry);
    }
    // Closing writes out the end of the archive, so the file is complete before it is unpacked.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Has to lie directly in the scratch folder, where unpack_and_check tolerates nothing but this
    // archive and its own "root" folder.
    const std::filesystem::path file = sonvik::fuzz::scratch_dir() / "package.tar";
    write_tar(file, entries_of(sonvik::fuzz::text(data, size)));
    sonvik::fuzz::unpack_and_check(file);
    return 0;
}
