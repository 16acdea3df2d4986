// The logo converter on the simulated board: its command line is journalled
// and answered in this process by the converter's library.
#include "board/png2bmp_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "bmp_read.h"
#include "box_process.h"
#include "current_dir.h"
#include "shell.h"

TEST(Png2BmpCommand, AnswersTheConverterLineInProcess) {
    const std::string top = make_temp_dir("png2bmp_cmd");
    const std::string dir = top + "/it's here/";  // a blank and a quote in every path
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string in = dir + "logo it's.jpg", out = dir + "logo it's.osd";
    ASSERT_EQ(run_client("ffmpeg -v error -y -f lavfi -i testsrc=s=24x10 -frames:v 1 -f image2 " + shell_quote(in)), 0);
    sim_answer_png2bmp();
    shell_clear_script();
    shell_clear_journal();
    const std::string line = current_dir() + "png2bmp " + shell_quote(in) + " " + shell_quote(out) + " 5";
    std::string said;
    system_result(line, said);
    EXPECT_EQ(said, "png2bmp: success\n");
    EXPECT_EQ(shell_journal(), std::vector<std::string>{line});
    long w = 0, h = 0, bits = 0;
    ASSERT_TRUE(check_bmp(w, h, bits, out.c_str()));
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 10);

    // Failures answer like the program: status 1 and the reason; nothing written.
    const std::string none = dir + "none.osd";
    struct {
        std::string line;
        int status;
    } bad[] = {
        {current_dir() + "png2bmp " + shell_quote(dir + "missing.png") + " " + shell_quote(none) + " 5", 1},
        {current_dir() + "png2bmp " + shell_quote(in) + " $HOME/" + "x.osd 5", 1},  // shell syntax is not guessed at
        {current_dir() + "png2bmp " + shell_quote(in), 1},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(box_system(b.line), b.status) << b.line;
        said.clear();
        system_result(b.line, said);
        EXPECT_EQ(said.compare(0, 9, "png2bmp: "), 0) << said;
        EXPECT_EQ(said.find("success"), std::string::npos) << said;
    }
    EXPECT_NE(access(none.c_str(), F_OK), 0);
    // A test's script still wins over the board's answer.
    shell_script(current_dir() + "png2bmp ", 1, "scripted");
    said.clear();
    system_result(line, said);
    EXPECT_EQ(said, "scripted");
    shell_clear_script();
    remove_tree(top);
}
