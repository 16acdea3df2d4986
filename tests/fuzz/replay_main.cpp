// Runs a fuzz target without libFuzzer: over every file of the seed corpus
// directory given as argument, then over a fixed number of pseudo-random
// mutations of those seeds, so CI exercises each parser for a bounded time.
// A target whose every input costs milliseconds names a smaller number of
// mutations in the corpus file ".rounds".
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::string> seeds;
    if (argc > 1) {
        if (DIR* d = opendir(argv[1])) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream in(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                seeds.push_back(ss.str());
            }
            closedir(d);
        }
    }
    if (seeds.empty()) seeds.push_back("");
    for (auto& s : seeds) LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
    std::mt19937 rng(12345);
    int rounds = 20000;
    if (argc > 1) {
        std::ifstream limit(std::string(argv[1]) + "/.rounds");
        int n = 0;
        if (limit >> n && n > 0) rounds = n;
    }
    for (int i = 0; i < rounds; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        int edits = 1 + rng() % 8;
        for (int e = 0; e < edits; ++e) {
            int op = rng() % 4;
            size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
            if (op == 0 && !s.empty() && pos < s.size()) s[pos] = char(rng());
            else if (op == 1) s.insert(pos, 1, char(rng()));
            else if (op == 2 && pos < s.size()) s.erase(pos, 1 + rng() % 16);
            else s.insert(pos, s.substr(0, rng() % 64));
        }
        LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
    }
    printf("replayed %zu seeds and %d mutations\n", seeds.size(), rounds);
    return 0;
}
