#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("kitpress: packs a game build into a content-addressed store and a signed manifest");
        return 0;
    }
    std::fputs("kitpress: not built yet\n", stderr);
    return 2;
}
