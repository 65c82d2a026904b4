// The common single questions (inquiry, capacity, toc, mode-sense): the command blocks they send
// and their answers printed the way sg3_utils prints them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "job.h"

namespace wrpsim {

enum class Question { Inquiry, Capacity, Toc, ModeSense };

std::vector<CommandSpec> QuestionCommands(Question q, std::uint8_t page = 0x3F);
// Prints the answer of the question's last request; false when it did not come back.
bool PrintAnswer(std::FILE* out, Question q, const JobResult& result);

}  // namespace wrpsim
