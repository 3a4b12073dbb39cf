// Process entry of both programs.
#include "machine/main_driver.h"

int main(int argc, char** argv) { return kv_main(argc, argv); }
