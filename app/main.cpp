/*
 * Starts the program: its exit code is what ostrel_main returns.
 */
#include "app/app_main.h"

int main() { return ostrel_main(); }
