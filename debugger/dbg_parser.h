// The command parser: runs every command of the lexer's current input.
#pragma once

// 0 when the whole input was accepted, 1 after a syntax error (reported through kverror).
int kvparse();
