/*
 * Answers a png2bmp command line inside the process by calling the converter library and reporting
 * its outcome as status and text.
 */
#include "board/png2bmp_command.h"

#include <vector>

#include "current_dir.h"
#include "tools/png2bmp.h"

shell_reply sim_png2bmp_answer(const std::string& cmd) {
    shell_reply reply;
    std::vector<std::string> words;
    // Stays as the reason when the words are malformed and the converter is not called.
    std::string why = "usage: png2bmp <in> <out.bmp> [level]";
    if (shell_words(cmd, words) && words.size() >= 3 && words.size() <= 4 &&
        png2bmp_convert(words[1], words[2], why)) {
        reply.output = "png2bmp: success\n";
        return reply;
    }
    reply.status = 1;
    reply.output = "png2bmp: " + why + "\n";
    return reply;
}

void sim_answer_png2bmp() { shell_board_answer(current_dir() + "png2bmp ", sim_png2bmp_answer); }
