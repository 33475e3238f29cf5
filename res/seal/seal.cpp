// tv_seal FILE: appends the integrity record (MD5 of the file + marker) to a linked executable.
// Run by the build after each link; a file that is already sealed is left as it is.
#include <cstdio>
#include <string>

#include "res/integrity.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tv_seal FILE\n");
        return 2;
    }
    std::string error;
    if (!res::SealFile(argv[1], &error)) {
        std::fprintf(stderr, "tv_seal: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
