/*
 * Reads one directory level into a sorted set; a failed opendir yields an empty set.
 */
#include "dir_names.h"

#include <dirent.h>

std::set<std::string> dir_names(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    return out;
}
