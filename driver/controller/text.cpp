// Plain byte-string helpers for registry names and paths. No length limits of their own: every
// caller checks that the result fits its buffer before calling.
#include "controller/controller.h"

int TextCompare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const s8 x = static_cast<s8>(*a);
    const s8 y = static_cast<s8>(*b);
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

void TextCopy(char* destination, const char* source) {
  while ((*destination++ = *source++) != 0) {
  }
}

void TextAppend(char* destination, const char* source) {
  while (*destination != 0) ++destination;
  TextCopy(destination, source);
}

void TextToUpper(char* text) {
  for (; *text != 0; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}
