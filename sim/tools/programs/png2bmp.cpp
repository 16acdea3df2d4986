// png2bmp: the logo converter as a program.
//
//   png2bmp <in.png|in.jpg|in.bmp> <out.bmp> [level]
//
// The optional last argument is accepted for the command line the appliance
// uses and changes nothing. On success it prints "png2bmp: success" and ends
// with status 0; on failure it prints the reason on standard output (the
// caller logs what it captured), ends with status 1 and leaves the output
// file untouched.
#include <cstdio>
#include <string>

#include "tools/png2bmp.h"

int main(int argc, char** argv) {
    std::string why = "usage: png2bmp <in> <out.bmp> [level]";
    if (argc >= 3 && argc <= 4 && png2bmp_convert(argv[1], argv[2], why)) {
        printf("png2bmp: success\n");
        return 0;
    }
    printf("png2bmp: %s\n", why.c_str());
    return 1;
}
