#pragma once
// The logo converter "png2bmp" as the simulated board runs it: the shell
// seam executes nothing there, so the command line the program builds
// ("<program directory>png2bmp '<in>' '<out>' 5") is answered in this process
// by the converter's library, and still journalled like any other command.
#include <string>

#include "shell.h"

// Status 0 and "png2bmp: success", or status 1 and "png2bmp: <reason>", as
// the program itself prints them.
shell_reply sim_png2bmp_answer(const std::string& cmd);
// Installs the answer for current_dir() + "png2bmp " in the shell seam.
void sim_answer_png2bmp();
