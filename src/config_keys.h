#pragma once
// Internal to the configuration module: the key table and its walk.
#include <string>

#include "config.h"

// Default HLS upload target of every stream and the upload host it names.
#define HLS_UPLOAD_HOST "hls-upload.example.com"
#define HLS_UPLOAD_DEFAULT_URI \
    "https://" HLS_UPLOAD_HOST "/http_upload_hls?cid=1234-5678-9012-3456-7890&copy=0&file="
#define OSD_DEFAULT_TIME_FORMAT "{YYYY}-{MM}-{DD} {HH}:{mm}:{ss}"

struct key_def {
    const char* fmt;                         // key without its colon, "%d" per index
    config_field (*ref)(const int* x);       // the field for indices x
    const char* def;                         // constant default ("a|b": by index), or null
    std::string (*def_fn)(const int* x);     // computed default, or null
    int lo, hi;                              // an index range of its own (hi < lo: none)
};

// Called once per stored key and index set; x[0..depth) are the indices.
using key_visitor = void (*)(void* ctx, const key_def& d, const int* x, int depth);
enum { WALK_SYS = 1, WALK_GROUPS = 2, WALK_ALL = 3 };
void walk_config_keys(key_visitor fn, void* ctx, int part = WALK_ALL);

// The default text of one key; `has` false when the table gives none.
std::string key_default(const key_def& d, const int* x, int depth, bool& has);
