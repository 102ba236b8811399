// Replays saved fuzz inputs (files or folders of files) through a fuzz
// target, so every input that once crashed stays a regression test.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Every replayed file's bytes go to this target once; its return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Reads the whole file into memory; a file that cannot be opened gives an empty buffer and still
// counts as one input.
static int RunFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

static int RunPath(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return RunFile(path);
    int n = 0;
    DIR* d = opendir(path.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    // Names starting with a dot are skipped, which also skips "." and "..", and subfolders are
    // walked recursively.
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
    closedir(d);
    for (const auto& name : names) n += RunPath(name);
    return n;
}

int main(int argc, char** argv) {
    int n = 0;
    // An empty call comes first, so every target meets null data of size 0 even when no path is
    // given.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int i = 1; i < argc; ++i) n += RunPath(argv[i]);
    std::printf("replayed %d inputs\n", n);
    return 0;
}
