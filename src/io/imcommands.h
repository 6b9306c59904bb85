// Commands that work on array files: filetypes, fileconvert, imarith, imcombine, imdiff,
// imstats, each with its help routine, and the check of the type and mode words of every
// command that reads or writes an array file.
#pragma once

#include "shell/words.h"

// A file type or mode word names a code and must be a whole number (3, 3.0, 2e0): word i
// holding a number with a fraction (3.5, 2.9999999) is refused, "in <command>, <what> <word>
// is not a whole number" (refuse: in a script an ERROR that ends the program, at a terminal a
// WARNING), rather than be read as the code below it, and the result is false: the command
// then does nothing. command defaults to word 0. A word that is no finite number, and words
// past the line's own words (the comment marker), are left to the command's own reading;
// a whole number outside the known codes is left to the command as well.
[[nodiscard]] bool check_code_word(const WordArray& words, int i, const char* what, const char* command = nullptr);

void filetypes(const WordArray& words);
void filetypeshelp(int level);
void fileconvert(const WordArray& words);
void fileconverthelp(int level);
void imarith(const WordArray& words);
void imarithhelp(int level);
void imcombine(const WordArray& words);
void imcombinehelp(int level);
void imdiff(const WordArray& words);
void imdiffhelp(int level);
void imstats(const WordArray& words);
void imstatshelp(int level);
