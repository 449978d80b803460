// Runs a fuzz target's entry function once on every file given (folders are
// read file by file, in name order), so the seed corpora and every input that
// once crashed are replayed by the ordinary test run without libFuzzer.
// Usage: fuzz_replay TARGET FILE_OR_FOLDER...; every target is linked in, its
// entry function renamed korvane_fuzz_TARGET (tests/fuzz/CMakeLists.txt).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define KORVANE_FUZZ_TARGET(name) extern "C" int korvane_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef KORVANE_FUZZ_TARGET

namespace fs = std::filesystem;

namespace {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    const char* name;
    Entry entry;
};

const Target kTargets[] = {
#define KORVANE_FUZZ_TARGET(name) {#name, korvane_fuzz_##name},
#include "fuzz_targets.inc"
#undef KORVANE_FUZZ_TARGET
};

}  // namespace

int main(int argc, char** argv) {
    Entry entry = nullptr;
    if (argc > 1)
        for (const Target& t : kTargets)
            if (std::strcmp(t.name, argv[1]) == 0) entry = t.entry;
    if (!entry) {
        std::fprintf(stderr, "usage: %s TARGET FILE_OR_FOLDER...; targets:", argv[0]);
        for (const Target& t : kTargets) std::fprintf(stderr, " %s", t.name);
        std::fprintf(stderr, "\n");
        return 1;
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file()) inputs.push_back(e.path());
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no inputs to replay\n", argv[0]);
        return 1;
    }
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A buffer of exactly the input's size, so a read past its end shows under the sanitizers.
        std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
        entry(exact.data(), exact.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
