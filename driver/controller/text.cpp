// Placeholder until this subsystem is written: every routine answers its most harmless result.
#include "controller/controller.h"

int TextCompare(const char*, const char*) { return 0; }
void TextAppend(char*, const char*) {}
void TextCopy(char*, const char*) {}
void TextToUpper(char*) {}
