// The run paths of every program and library this build makes, as the loader reads them from
// each ELF file's dynamic section: in the build tree and in an installed copy. An empty or
// relative element is searched from the working directory, so a library planted in the folder
// a user starts the program from would be loaded into it.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_home.h"

namespace {

namespace fs = std::filesystem;

struct RunPath {
    const char* tag;  // "RUNPATH" or "RPATH"
    std::string value;
};

template <typename T>
std::optional<T> at(std::string_view bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

bool is_elf(const fs::path& path) {
    Elf64_Ehdr header{};
    std::ifstream in(path, std::ios::binary);
    return in.read(reinterpret_cast<char*>(&header), sizeof header) &&
           std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           (header.e_type == ET_EXEC || header.e_type == ET_DYN);
}

// A file mapped read-only: the sanitizer build's test program is some 400 MB, of which only the
// headers and the dynamic section are read.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* mapped =
                ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                data_ = static_cast<const char*>(mapped);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_)
            ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

// The DT_RUNPATH and DT_RPATH entries of a 64-bit little-endian ELF file, found through its
// section headers (the dynamic section and the string table it links to). Fails the test on a
// file it cannot read.
std::vector<RunPath> run_paths(const fs::path& path) {
    const MappedFile file(path);
    const std::string_view bytes = file.bytes();
    const auto header = at<Elf64_Ehdr>(bytes, 0);
    EXPECT_TRUE(header && header->e_ident[EI_CLASS] == ELFCLASS64) << path;
    if (!header || header->e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    auto section = [&](std::uint64_t index) {
        return at<Elf64_Shdr>(bytes, header->e_shoff + index * header->e_shentsize);
    };
    std::vector<RunPath> found;
    for (std::uint64_t i = 0; i < header->e_shnum; ++i) {
        const auto dynamic = section(i);
        if (!dynamic || dynamic->sh_type != SHT_DYNAMIC)
            continue;
        const auto strings = section(dynamic->sh_link);
        EXPECT_TRUE(strings) << path;
        if (!strings)
            return found;
        for (std::uint64_t at_entry = 0; at_entry + sizeof(Elf64_Dyn) <= dynamic->sh_size;
             at_entry += sizeof(Elf64_Dyn)) {
            const auto entry = at<Elf64_Dyn>(bytes, dynamic->sh_offset + at_entry);
            if (!entry || entry->d_tag == DT_NULL)
                break;
            if (entry->d_tag != DT_RUNPATH && entry->d_tag != DT_RPATH)
                continue;
            const std::uint64_t start = strings->sh_offset + entry->d_un.d_val;
            EXPECT_LT(start, bytes.size()) << path;
            if (start >= bytes.size())
                continue;
            const std::string_view rest = bytes.substr(start);
            found.push_back({entry->d_tag == DT_RUNPATH ? "RUNPATH" : "RPATH",
                             std::string(rest.substr(0, rest.find('\0')))});
        }
    }
    return found;
}

std::vector<std::string> elements(const std::string& value) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t colon = value.find(':', from);
        parts.push_back(value.substr(from, colon - from));
        if (colon == std::string::npos)
            return parts;
        from = colon + 1;
    }
}

bool origin_based(const std::string& element) {
    return element.starts_with("$ORIGIN") || element.starts_with("${ORIGIN}");
}

// Programs and shared libraries, not object files.
template <typename Iterator>
std::vector<fs::path> linked_elf_files(Iterator entries) {
    std::vector<fs::path> files;
    for (const auto& entry : entries)
        if (entry.is_regular_file() && !entry.is_symlink() && is_elf(entry.path()))
            files.push_back(entry.path());
    return files;
}

// Every element absolute or $ORIGIN-based; an installed copy names nothing but $ORIGIN.
void expect_sound_run_paths(const fs::path& file, bool installed) {
    for (const RunPath& rp : run_paths(file))
        for (const std::string& element : elements(rp.value)) {
            if (installed)
                EXPECT_TRUE(origin_based(element))
                    << file << " " << rp.tag << " [" << rp.value << "]";
            else
                EXPECT_TRUE(element.starts_with('/') || origin_based(element))
                    << file << " " << rp.tag << " [" << rp.value << "]";
        }
}

TEST(RunPath, BuildTreeProgramsAndLibrariesSearchNoWorkingDirectory) {
    // The programs and the libraries the program opens itself all lie in one folder.
    const std::vector<fs::path> files =
        linked_elf_files(fs::directory_iterator(fs::path(SONVIK_BINARY).parent_path()));
    for (const fs::path& named :
         {fs::path(SONVIK_BINARY), fs::path(SONVIK_MODEL_CHECK), fs::path(SONVIK_UPDATE_HELPER)})
        EXPECT_NE(std::find(files.begin(), files.end(), named), files.end()) << named;
    for (const fs::path& file : files)
        expect_sound_run_paths(file, false);
}

TEST(RunPath, AnInstalledCopySearchesOnlyBesideItself) {
    const fs::path prefix = sonvik::test::home() / "installed";
    auto installed = sonvik::core::run_process(
        {SONVIK_CMAKE_COMMAND, "--install", SONVIK_BUILD_DIR, "--prefix", prefix.string()},
        {.time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(installed && installed->success())
        << (installed ? installed->stdout_text + installed->stderr_text
                      : installed.error().chain());
    const std::vector<fs::path> files = linked_elf_files(fs::recursive_directory_iterator(prefix));
    for (const char* program : {"sonvik", "sonvik-model-check", "sonvik-update-helper"})
        EXPECT_NE(std::find(files.begin(), files.end(), prefix / "bin" / program), files.end())
            << program;
    for (const fs::path& file : files)
        expect_sound_run_paths(file, true);
    // The programs find the speech libraries installed beside them in ../lib/sonvik.
    for (const char* library : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"})
        EXPECT_NE(std::find(files.begin(), files.end(), prefix / "lib/sonvik" / library),
                  files.end())
            << library;
    for (const char* program : {"sonvik", "sonvik-model-check", "sonvik-update-helper"}) {
        const auto paths = run_paths(prefix / "bin" / program);
        ASSERT_EQ(paths.size(), 1u) << program;
        EXPECT_EQ(paths[0].value, "$ORIGIN/../lib/sonvik") << program;
    }
}

}  // namespace
